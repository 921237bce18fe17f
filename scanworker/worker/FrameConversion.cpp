#include "worker/FrameConversion.h"

#include <cstring>
#include <type_traits>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dsm {

std::optional<SANE_Frame> FrameFormatOf(const SANE_Parameters& parameters)
{
    // Read as the integer it is, so that no unknown value is ever loaded as
    // the enumeration.
    std::underlying_type_t<SANE_Frame> raw;
    std::memcpy(&raw, &parameters.format, sizeof raw);
    switch (raw) {
    case SANE_FRAME_GRAY:
    case SANE_FRAME_RGB:
    case SANE_FRAME_RED:
    case SANE_FRAME_GREEN:
    case SANE_FRAME_BLUE:
        return static_cast<SANE_Frame>(raw);
    default:
        return std::nullopt;
    }
}

namespace {
int Channels(SANE_Frame format)
{
    return format == SANE_FRAME_RGB ? 3 : 1;
}

// Bytes the device needs for the pixels of one line.
std::size_t LineBytes(const FrameShape& frame)
{
    const std::size_t samples = static_cast<std::size_t>(frame.pixelsPerLine) * Channels(frame.format);
    if (frame.depth == 1)
        return Channels(frame.format) * ((static_cast<std::size_t>(frame.pixelsPerLine) + 7) / 8);
    return samples * (frame.depth / 8);
}

// Sample i of a line as 8 bits: for an RGB frame, channel i % 3 of pixel
// i / 3.
std::uint8_t Sample(const FrameShape& frame, const std::uint8_t* line, std::size_t i)
{
    switch (frame.depth) {
    case 1: {
        // A byte holds eight pixels of one channel, the leftmost in its top
        // bit; an RGB line goes eight red, eight green, eight blue.
        const std::size_t channels = Channels(frame.format);
        const std::size_t x = i / channels;
        const std::size_t byte = x / 8 * channels + i % channels;
        return (line[byte] >> (7 - x % 8)) & 1 ? 255 : 0;
    }
    case 8:
        return line[i];
    default: {
        // Samples are in the machine's own byte order.
        std::uint16_t value = 0;
        std::memcpy(&value, line + 2 * i, 2);
        return static_cast<std::uint8_t>(value >> 8);
    }
    }
}

void SwapRedAndBlueFrom(const std::uint8_t* line, std::uint8_t* row, std::size_t x, std::size_t width)
{
    for (; x < width; ++x) {
        const std::uint8_t* p = line + 3 * x;
        std::uint8_t* q = row + 3 * x;
        q[0] = p[2];
        q[1] = p[1];
        q[2] = p[0];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Four pixels a step, one byte shuffle each: about five times the speed of
// the plain loop. Each step reads and writes 16 bytes for the 12 of its
// pixels, so it stops while two pixels are left to the plain loop.
__attribute__((target("ssse3"))) void SwapRedAndBlueShuffled(
    const std::uint8_t* line, std::uint8_t* row, std::size_t width)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
    std::size_t x = 0;
    for (; x + 6 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 3 * x), _mm_shuffle_epi8(pixels, order));
    }
    SwapRedAndBlueFrom(line, row, x, width);
}
#endif

// SANE's red-green-blue samples as the DIB's blue-green-red pixels.
void SwapRedAndBlue(const std::uint8_t* line, std::uint8_t* row, std::size_t width)
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool shuffle = __builtin_cpu_supports("ssse3");
    if (shuffle) {
        SwapRedAndBlueShuffled(line, row, width);
        return;
    }
#endif
    SwapRedAndBlueFrom(line, row, 0, width);
}

// The channel a single-colour frame fills in a blue-green-red pixel.
int ChannelOffset(SANE_Frame format)
{
    switch (format) {
    case SANE_FRAME_RED:
        return 2;
    case SANE_FRAME_GREEN:
        return 1;
    default:
        return 0;
    }
}
} // namespace

std::optional<DibKind> DibKindFor(const FrameShape& frame)
{
    if (frame.depth != 1 && frame.depth != 8 && frame.depth != 16)
        return std::nullopt;
    if (frame.pixelsPerLine <= 0 || frame.bytesPerLine <= 0)
        return std::nullopt;
    if (static_cast<std::size_t>(frame.bytesPerLine) < LineBytes(frame))
        return std::nullopt;
    switch (frame.format) {
    case SANE_FRAME_GRAY:
        return frame.depth == 1 ? DibKind::Bw1 : DibKind::Gray8;
    case SANE_FRAME_RGB:
    case SANE_FRAME_RED:
    case SANE_FRAME_GREEN:
    case SANE_FRAME_BLUE:
        return DibKind::Rgb24;
    default:
        return std::nullopt;
    }
}

void ConvertLine(const FrameShape& frame, DibKind kind, const std::uint8_t* line, std::uint8_t* row)
{
    const std::size_t width = static_cast<std::size_t>(frame.pixelsPerLine);
    const std::size_t rowBytes = DibRowBytes(kind, frame.pixelsPerLine);
    switch (kind) {
    case DibKind::Bw1: {
        // SANE's 1 is black, and so is the DIB's index 1: bits go across as
        // they are, with the bits past the last pixel cleared.
        const std::size_t full = width / 8;
        std::memcpy(row, line, full);
        std::memset(row + full, 0, rowBytes - full);
        if (width % 8)
            row[full] = static_cast<std::uint8_t>(line[full] & (0xFF << (8 - width % 8)));
        return;
    }
    case DibKind::Gray8:
        if (frame.depth == 8) {
            std::memcpy(row, line, width);
        } else {
            for (std::size_t x = 0; x < width; ++x)
                row[x] = Sample(frame, line, x);
        }
        std::memset(row + width, 0, rowBytes - width);
        return;
    case DibKind::Rgb24:
        if (frame.format == SANE_FRAME_RGB && frame.depth == 8) {
            // The common case, without a depth to look at for every sample.
            SwapRedAndBlue(line, row, width);
            std::memset(row + 3 * width, 0, rowBytes - 3 * width);
        } else if (frame.format == SANE_FRAME_RGB) {
            for (std::size_t x = 0; x < width; ++x) {
                row[3 * x + 2] = Sample(frame, line, 3 * x);
                row[3 * x + 1] = Sample(frame, line, 3 * x + 1);
                row[3 * x] = Sample(frame, line, 3 * x + 2);
            }
            std::memset(row + 3 * width, 0, rowBytes - 3 * width);
        } else {
            const int offset = ChannelOffset(frame.format);
            for (std::size_t x = 0; x < width; ++x)
                row[3 * x + offset] = Sample(frame, line, x);
        }
        return;
    }
}

} // namespace dsm
