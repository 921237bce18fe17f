/*
 * Checks that DIB rows of 1, 4, 8 and 24 bits turn into the right colours. MakeDibLookup first
 * makes a colour lookup from the table, then UnpackDibRow converts a whole row and DibPixel reads
 * single pixels through that same lookup. Both ways are held against one list of expected colours,
 * so they cannot drift apart.
 */
#include "platform/DibRows.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The fields run blue, green, red, reserved, which is why kRed has its 255 in third place.
constexpr TRGBQuad kBlack { 0, 0, 0, 0 };
constexpr TRGBQuad kWhite { 255, 255, 255, 0 };
constexpr TRGBQuad kRed { 0, 0, 255, 0 };
constexpr TRGBQuad kGreen { 0, 255, 0, 0 };
constexpr TRGBQuad kBlue { 255, 0, 0, 0 };

struct RowCase {
    std::string name;
    int bits;
    std::vector<TRGBQuad> table; // as many entries as the header announces
    std::vector<std::uint8_t> row;
    std::vector<TRGBQuad> expected; // one per pixel, from the left
};

TEST(DibRows, UnpacksEveryDepthThroughItsColourTable)
{
    // The short-table cases pin down the rule that an index without an entry is black: 0x12, 0xF0
    // holds the indices 1, 2 and 15, and 15 lies past three entries. With no table at all, 1-bit
    // rows fall back to black and white instead.
    const std::vector<RowCase> cases {
        { "1 bit, leftmost pixel in the high bit", 1, { kRed, kBlue }, { 0b1010'0000 },
            { kBlue, kRed, kBlue, kRed } },
        { "1 bit past a byte", 1, { kBlack, kWhite }, { 0x00, 0x80 },
            { kBlack, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack, kWhite } },
        { "1 bit without a table is black and white", 1, {}, { 0b0100'0000 }, { kBlack, kWhite } },
        { "1 bit past a one-entry table is black", 1, { kRed }, { 0b0100'0000 }, { kRed, kBlack } },
        { "4 bits, high nibble first", 4, { kBlack, kRed }, { 0x10 }, { kRed, kBlack } },
        { "4 bits into a short table", 4, { kBlack, kRed, kGreen }, { 0x12, 0xF0 },
            { kRed, kGreen, kBlack } },
        { "8 bits", 8, { kBlack, kRed, kGreen, kBlue }, { 3, 1, 2, 0 }, { kBlue, kRed, kGreen, kBlack } },
        { "8 bits past the entries announced is black", 8, { kWhite, kWhite }, { 1, 2, 255 },
            { kWhite, kBlack, kBlack } },
        { "24 bits are blue, green, red", 24, {}, { 255, 0, 0, 0, 255, 0, 1, 2, 3 },
            { kBlue, kGreen, TRGBQuad { 1, 2, 3, 0 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DibLookup lookup = MakeDibLookup(c.table.data(), c.table.size(), c.bits);
        // The expected colours set the width, so bits left over in the last byte are not looked
        // at.
        const int width = static_cast<int>(c.expected.size());
        // The 0xEE filling makes a byte that UnpackDibRow failed to write show up, even where
        // black is expected.
        std::vector<std::uint8_t> bgr(3 * c.expected.size(), 0xEE);
        UnpackDibRow(c.row.data(), width, c.bits, lookup, bgr.data());
        for (int x = 0; x < width; ++x) {
            const TRGBQuad& want = c.expected[static_cast<std::size_t>(x)];
            EXPECT_EQ(DibPixel(c.row.data(), x, c.bits, lookup), want) << "pixel " << x;
            EXPECT_EQ(bgr[3 * x], want.rgbBlue) << x;
            EXPECT_EQ(bgr[3 * x + 1], want.rgbGreen) << x;
            EXPECT_EQ(bgr[3 * x + 2], want.rgbRed) << x;
        }
    }
}

TEST(DibRows, ALookupUsesAtMost256EntriesAndClearsTheReservedByte)
{
    std::vector<TRGBQuad> table(300, TRGBQuad { 1, 2, 3, 99 });
    const DibLookup lookup = MakeDibLookup(table.data(), table.size(), 8);
    // The inner parentheses keep the macro from splitting its arguments at the commas between the
    // braces.
    EXPECT_EQ(lookup[255], (TRGBQuad { 1, 2, 3, 0 }));
    // With two entries announced, index 2 is the first one past the end, even though the vector
    // holds more.
    EXPECT_EQ(DibTableColour(table.data(), 2, 8, 2), kBlack);
    // A null table counts as no table whatever count comes with it, so index 1 at 1 bit is white.
    EXPECT_EQ(DibTableColour(nullptr, 5, 1, 1), kWhite);
}

} // namespace
