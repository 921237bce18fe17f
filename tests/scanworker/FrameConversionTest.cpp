#include "worker/FrameConversion.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using dsm::DibKind;
using dsm::FrameShape;
using Bytes = std::vector<std::uint8_t>;

struct LineCase {
    std::string name;
    FrameShape frame;
    Bytes line;
    Bytes rowBefore; // what the row held (three-pass frames fill one channel)
    DibKind kind;
    Bytes row;
};

// Failures name the case, not its bytes.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string CaseName(const ::testing::TestParamInfo<LineCase>& info)
{
    return info.param.name;
}

// 16-bit samples in the machine's order, as SANE gives them.
Bytes Samples16(std::initializer_list<std::uint16_t> values)
{
    Bytes bytes;
    for (std::uint16_t v : values) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + 2);
    }
    return bytes;
}

class ConvertLine : public ::testing::TestWithParam<LineCase> { };

TEST_P(ConvertLine, GivesTheDibRow)
{
    const LineCase& c = GetParam();
    ASSERT_EQ(dsm::DibKindFor(c.frame), c.kind);
    Bytes row
        = c.rowBefore.empty() ? Bytes(dsm::DibRowBytes(c.kind, c.frame.pixelsPerLine), 0xEE) : c.rowBefore;
    ASSERT_EQ(row.size(), dsm::DibRowBytes(c.kind, c.frame.pixelsPerLine));
    dsm::ConvertLine(c.frame, c.kind, c.line.data(), row.data());
    EXPECT_EQ(row, c.row);
}

INSTANTIATE_TEST_SUITE_P(Frames, ConvertLine,
    ::testing::Values(
        // Grey rows are padded to four bytes with zeros.
        LineCase { "Grey8", { SANE_FRAME_GRAY, 8, 5, 5 }, { 1, 2, 3, 4, 5 }, {}, DibKind::Gray8,
            { 1, 2, 3, 4, 5, 0, 0, 0 } },
        LineCase { "Grey8FillsFourExactly", { SANE_FRAME_GRAY, 8, 4, 4 }, { 9, 8, 7, 6 }, {}, DibKind::Gray8,
            { 9, 8, 7, 6 } },
        // A line longer than its pixels: the rest is not picture.
        LineCase { "Grey8LongLine", { SANE_FRAME_GRAY, 8, 3, 7 }, { 10, 20, 30, 99, 99, 99, 99 }, {},
            DibKind::Gray8, { 10, 20, 30, 0 } },
        // 16 bits keep the high byte.
        LineCase { "Grey16", { SANE_FRAME_GRAY, 16, 3, 6 }, Samples16({ 0x12FF, 0xAB00, 0xFFFF }), {},
            DibKind::Gray8, { 0x12, 0xAB, 0xFF, 0 } },
        // SANE's 1 is black, so is the DIB's index 1; bits past the last
        // pixel are cleared.
        LineCase { "LineArt", { SANE_FRAME_GRAY, 1, 10, 2 }, { 0b10110010, 0b11111111 }, {}, DibKind::Bw1,
            { 0b10110010, 0b11000000, 0, 0 } },
        LineCase { "LineArtLongLine", { SANE_FRAME_GRAY, 1, 3, 3 }, { 0b01111111, 0xFF, 0xFF }, {},
            DibKind::Bw1, { 0b01100000, 0, 0, 0 } },
        LineCase { "LineArt33Pixels", { SANE_FRAME_GRAY, 1, 33, 5 }, { 0xFF, 0, 0xFF, 0, 0xFF }, {},
            DibKind::Bw1, { 0xFF, 0, 0xFF, 0, 0x80, 0, 0, 0 } },
        // Colour turns to blue, green, red.
        LineCase { "Rgb8", { SANE_FRAME_RGB, 8, 2, 6 }, { 1, 2, 3, 4, 5, 6 }, {}, DibKind::Rgb24,
            { 3, 2, 1, 6, 5, 4, 0, 0 } },
        LineCase { "Rgb8LongLine", { SANE_FRAME_RGB, 8, 1, 9 }, { 1, 2, 3, 7, 7, 7, 7, 7, 7 }, {},
            DibKind::Rgb24, { 3, 2, 1, 0 } },
        LineCase { "Rgb16", { SANE_FRAME_RGB, 16, 1, 6 }, Samples16({ 0x1001, 0x2002, 0x3003 }), {},
            DibKind::Rgb24, { 0x30, 0x20, 0x10, 0 } },
        // One bit a sample: each byte holds eight pixels of one channel,
        // leftmost in the top bit, a line going eight red, eight green,
        // eight blue. Pixels 0 to 7 are black, blue, green, cyan, red,
        // magenta, yellow, white; 8 and 9 red and blue, the bits past them
        // set and ignored.
        LineCase { "Rgb1", { SANE_FRAME_RGB, 1, 10, 6 },
            { 0b00001111, 0b00110011, 0b01010101, 0b10111111, 0b00111111, 0b01111111 }, {}, DibKind::Rgb24,
            { 0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 0, 0, 0, 255, 255, 0, 255, 0, 255, 255, 255, 255, 255, 0,
                0, 255, 255, 0, 0, 0, 0 } },
        // A line longer than its pixels: the extra bytes are not picture.
        LineCase { "Rgb1LongLine", { SANE_FRAME_RGB, 1, 1, 5 }, { 0, 0x80, 0x80, 0xFF, 0xFF }, {},
            DibKind::Rgb24, { 255, 255, 0, 0 } },
        // Three-pass frames each fill their own channel of the row.
        LineCase { "RedFrame", { SANE_FRAME_RED, 8, 2, 2 }, { 50, 60 }, { 1, 2, 3, 4, 5, 6, 0, 0 },
            DibKind::Rgb24, { 1, 2, 50, 4, 5, 60, 0, 0 } },
        LineCase { "GreenFrame", { SANE_FRAME_GREEN, 8, 2, 2 }, { 50, 60 }, { 1, 2, 3, 4, 5, 6, 0, 0 },
            DibKind::Rgb24, { 1, 50, 3, 4, 60, 6, 0, 0 } },
        LineCase { "BlueFrame16", { SANE_FRAME_BLUE, 16, 2, 4 }, Samples16({ 0x7F00, 0x0100 }),
            { 1, 2, 3, 4, 5, 6, 0, 0 }, DibKind::Rgb24, { 0x7F, 2, 3, 0x01, 5, 6, 0, 0 } },
        LineCase { "BlueFrame1", { SANE_FRAME_BLUE, 1, 2, 1 }, { 0b01000000 }, { 1, 2, 3, 4, 5, 6, 0, 0 },
            DibKind::Rgb24, { 0, 2, 3, 255, 5, 6, 0, 0 } }),
    CaseName);

// 8-bit colour goes four pixels a step where the processor allows, the
// last few one by one: every width across those steps gives each pixel
// blue, green, red, zeros after the last, and touches nothing past the row
// nor reads past the line (the sanitizer build sees that, the buffers being
// exactly as long as the device's line and the DIB's row).
TEST(ConvertLine, Rgb8GivesEveryPixelAtEveryWidth)
{
    for (int width = 1; width <= 41; ++width) {
        SCOPED_TRACE(width);
        const auto red = [](int x) { return static_cast<std::uint8_t>(3 * x + 1); };
        const auto green = [](int x) { return static_cast<std::uint8_t>(100 + x); };
        const auto blue = [](int x) { return static_cast<std::uint8_t>(250 - 2 * x); };
        Bytes grown;
        for (int x = 0; x < width; ++x)
            grown.insert(grown.end(), { red(x), green(x), blue(x) });
        const Bytes line(grown.begin(), grown.end()); // no room past its end
        const FrameShape frame { SANE_FRAME_RGB, 8, width, width * 3 };
        const std::size_t rowBytes = dsm::DibRowBytes(DibKind::Rgb24, width);
        Bytes row(rowBytes + 16, 0xEE);
        dsm::ConvertLine(frame, DibKind::Rgb24, line.data(), row.data());
        for (int x = 0; x < width; ++x) {
            ASSERT_EQ(row[3 * x], blue(x)) << "pixel " << x;
            ASSERT_EQ(row[3 * x + 1], green(x)) << "pixel " << x;
            ASSERT_EQ(row[3 * x + 2], red(x)) << "pixel " << x;
        }
        for (std::size_t i = 3 * static_cast<std::size_t>(width); i < rowBytes; ++i)
            EXPECT_EQ(row[i], 0) << "padding byte " << i;
        for (std::size_t i = rowBytes; i < row.size(); ++i)
            EXPECT_EQ(row[i], 0xEE) << "byte " << i << " past the row";
    }
}

struct KindCase {
    std::string name;
    FrameShape frame;
    std::optional<DibKind> kind;
};

// Failures name the case, not its bytes.
void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.name;
}

class DibKindFor : public ::testing::TestWithParam<KindCase> { };

TEST_P(DibKindFor, NamesTheDibOrRefuses)
{
    EXPECT_EQ(dsm::DibKindFor(GetParam().frame), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Frames, DibKindFor,
    ::testing::Values(KindCase { "Depth4", { SANE_FRAME_GRAY, 4, 8, 4 }, std::nullopt },
        KindCase { "Depth12", { SANE_FRAME_RGB, 12, 8, 36 }, std::nullopt },
        KindCase { "LineShorterThanPixels", { SANE_FRAME_GRAY, 8, 8, 7 }, std::nullopt },
        KindCase { "RgbLineShorterThanPixels", { SANE_FRAME_RGB, 16, 2, 11 }, std::nullopt },
        // 33 pixels need 5 bytes: with 4 the conversion would read past the line.
        KindCase { "LineArtLineOneByteShort", { SANE_FRAME_GRAY, 1, 33, 4 }, std::nullopt },
        // Nine colour pixels take two bytes of each channel.
        KindCase { "Rgb1LineOneByteShort", { SANE_FRAME_RGB, 1, 9, 5 }, std::nullopt },
        KindCase { "Rgb1", { SANE_FRAME_RGB, 1, 9, 6 }, DibKind::Rgb24 },
        KindCase { "NoPixels", { SANE_FRAME_GRAY, 8, 0, 4 }, std::nullopt },
        KindCase { "UnknownFormat", { static_cast<SANE_Frame>(7), 8, 4, 4 }, std::nullopt },
        KindCase { "LineArt", { SANE_FRAME_GRAY, 1, 9, 2 }, DibKind::Bw1 },
        KindCase { "Grey16", { SANE_FRAME_GRAY, 16, 2, 4 }, DibKind::Gray8 },
        KindCase { "GreenFrame", { SANE_FRAME_GREEN, 8, 2, 2 }, DibKind::Rgb24 }),
    [](const ::testing::TestParamInfo<KindCase>& p) { return p.param.name; });

// A backend writes the format as a C int; only SANE's five frames count.
TEST(FrameFormatOf, KeepsTheFiveFramesAndRefusesAnyOtherInteger)
{
    const std::vector<std::pair<int, std::optional<SANE_Frame>>> cases { { 0, SANE_FRAME_GRAY },
        { 1, SANE_FRAME_RGB }, { 2, SANE_FRAME_RED }, { 3, SANE_FRAME_GREEN }, { 4, SANE_FRAME_BLUE },
        { 5, std::nullopt }, { 7, std::nullopt }, { 8, std::nullopt }, { 100, std::nullopt },
        { -1, std::nullopt }, { 0x7FFFFFFF, std::nullopt } };
    for (const auto& [raw, expected] : cases) {
        SANE_Parameters parameters {};
        static_assert(sizeof(parameters.format) == sizeof(raw));
        std::memcpy(&parameters.format, &raw, sizeof raw);
        EXPECT_EQ(dsm::FrameFormatOf(parameters), expected) << raw;
    }
}

TEST(DibRowBytes, PadsEveryRowToFourBytes)
{
    EXPECT_EQ(dsm::DibRowBytes(DibKind::Bw1, 1), 4u);
    EXPECT_EQ(dsm::DibRowBytes(DibKind::Bw1, 32), 4u);
    EXPECT_EQ(dsm::DibRowBytes(DibKind::Bw1, 33), 8u);
    EXPECT_EQ(dsm::DibRowBytes(DibKind::Gray8, 5), 8u);
    EXPECT_EQ(dsm::DibRowBytes(DibKind::Rgb24, 10), 32u);
    EXPECT_EQ(dsm::DibRowBytes(DibKind::Rgb24, 4), 12u);
}

} // namespace
