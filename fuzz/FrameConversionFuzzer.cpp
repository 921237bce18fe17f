// The conversion of one SANE line into one DIB row, on any frame description
// and any bytes. A frame it accepts is converted from a line of exactly
// bytes_per_line bytes into a row of exactly the DIB's row size (both on the
// heap, so that the sanitizer sees any step past them); a frame it refuses
// must be one that cannot be shown.
//
// Input: format, depth, pixels per line and bytes per line (little endian,
// 4 bytes each), then the line's bytes, repeated as needed.

#include "FuzzSupport.h"

#include "worker/FrameConversion.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// Larger lines are only checked for refusal; converting them would only
// slow the fuzzer down.
constexpr std::size_t kLineCeiling = 1u << 20;

std::int32_t Take32(const std::uint8_t*& data, std::size_t& size)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4 && size > 0; ++i, ++data, --size)
        value |= static_cast<std::uint32_t>(*data) << (8 * i);
    return static_cast<std::int32_t>(value);
}

// Bytes one line needs for its pixels, worked out apart from the converter.
std::uint64_t NeededBytes(const dsm::FrameShape& f)
{
    const std::uint64_t pixels = static_cast<std::uint64_t>(f.pixelsPerLine);
    const std::uint64_t channels = f.format == SANE_FRAME_RGB ? 3 : 1;
    if (f.depth == 1)
        return channels * ((pixels + 7) / 8);
    return pixels * channels * static_cast<std::uint64_t>(f.depth / 8);
}

bool Showable(const dsm::FrameShape& f)
{
    const bool knownFormat = f.format == SANE_FRAME_GRAY || f.format == SANE_FRAME_RGB
        || f.format == SANE_FRAME_RED || f.format == SANE_FRAME_GREEN || f.format == SANE_FRAME_BLUE;
    return knownFormat && (f.depth == 1 || f.depth == 8 || f.depth == 16) && f.pixelsPerLine > 0
        && f.bytesPerLine > 0 && static_cast<std::uint64_t>(f.bytesPerLine) >= NeededBytes(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dsm::FrameShape frame;
    // Any value the enumeration can hold, the unknown ones (5 to 7) included.
    frame.format = static_cast<SANE_Frame>(Take32(data, size) & 7);
    frame.depth = Take32(data, size);
    frame.pixelsPerLine = Take32(data, size);
    frame.bytesPerLine = Take32(data, size);

    const std::optional<dsm::DibKind> kind = dsm::DibKindFor(frame);
    FUZZ_CHECK(kind.has_value() == Showable(frame));
    if (!kind)
        return 0;
    const bool grey = frame.format == SANE_FRAME_GRAY;
    FUZZ_CHECK(grey || *kind == dsm::DibKind::Rgb24);
    FUZZ_CHECK(!grey || (*kind == dsm::DibKind::Bw1) == (frame.depth == 1));

    const std::size_t lineBytes = static_cast<std::size_t>(frame.bytesPerLine);
    if (lineBytes > kLineCeiling)
        return 0;
    const std::size_t width = static_cast<std::size_t>(frame.pixelsPerLine);
    const std::size_t rowBytes = dsm::DibRowBytes(*kind, frame.pixelsPerLine);
    const std::size_t usedBytes = (width * dsm::DibBitCount(*kind) + 7) / 8;
    FUZZ_CHECK(rowBytes % 4 == 0 && rowBytes >= usedBytes && rowBytes < usedBytes + 4);

    const auto line = std::make_unique<std::uint8_t[]>(lineBytes);
    for (std::size_t i = 0; i < lineBytes; ++i)
        line[i] = size > 0 ? data[i % size] : static_cast<std::uint8_t>(i);
    const auto row = std::make_unique<std::uint8_t[]>(rowBytes);
    std::memset(row.get(), 0xA5, rowBytes);

    dsm::ConvertLine(frame, *kind, line.get(), row.get());

    const bool singleChannel = frame.format == SANE_FRAME_RED || frame.format == SANE_FRAME_GREEN
        || frame.format == SANE_FRAME_BLUE;
    if (singleChannel) {
        // Only its own channel is written; the others and the padding keep
        // what the earlier passes left.
        const std::size_t own = frame.format == SANE_FRAME_RED ? 2 : frame.format == SANE_FRAME_GREEN ? 1 : 0;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            if (i < 3 * width && i % 3 == own)
                continue;
            FUZZ_CHECK(row[i] == 0xA5);
        }
    } else {
        // Whole rows: no byte past the pixels keeps the old content, and no
        // bit past the last black-and-white pixel is set.
        for (std::size_t i = usedBytes; i < rowBytes; ++i)
            FUZZ_CHECK(row[i] == 0);
        if (*kind == dsm::DibKind::Bw1 && width % 8 != 0)
            FUZZ_CHECK((row[usedBytes - 1] & (0xFF >> (width % 8))) == 0);
    }
    if (frame.depth == 8 && *kind == dsm::DibKind::Gray8)
        FUZZ_CHECK(std::memcmp(row.get(), line.get(), width) == 0);
    if (frame.depth == 8 && frame.format == SANE_FRAME_RGB) {
        for (std::size_t x = 0; x < width; ++x)
            FUZZ_CHECK(row[3 * x] == line[3 * x + 2] && row[3 * x + 1] == line[3 * x + 1]
                && row[3 * x + 2] == line[3 * x]);
    }
    return 0;
}
