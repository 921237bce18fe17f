/*
 * Checks TBitmap's row layout, pixel sharing, size limits, conversion to 24 bits and drawing, on
 * small bitmaps whose bytes can be worked out by hand. Colours read with Pixel have red in the low
 * byte, while a 24-bit row stores blue, green, red, so many expectations turn the byte order
 * round. Tests that set a memory limit through pixelmemory change state the whole process shares,
 * and put it back to 0 before they end.
 */
#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "support/TestSupport.h"
#include "platform/TestSeams.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct StrideCase {
    int width;
    TPixelFormat format;
    int stride;
};

TEST(BitmapLayout, RowsArePaddedToFourBytes)
{
    const StrideCase cases[] = {
        { 1, TPixelFormat::pf24bit, 4 },
        { 2, TPixelFormat::pf24bit, 8 },
        { 4, TPixelFormat::pf24bit, 12 },
        { 5, TPixelFormat::pf24bit, 16 },
        { 1, TPixelFormat::pf8bit, 4 },
        { 5, TPixelFormat::pf8bit, 8 },
        { 1, TPixelFormat::pf1bit, 4 },
        { 32, TPixelFormat::pf1bit, 4 },
        { 33, TPixelFormat::pf1bit, 8 },
    };
    // A row is rounded up to whole 32-bit units. Five 24-bit pixels take 15 bytes and so 16; 33
    // one-bit pixels need a second unit and so 8 bytes.
    for (const auto& c : cases) {
        TBitmap b(c.width, 3, c.format);
        EXPECT_EQ(b.Stride(), c.stride) << "width " << c.width;
        EXPECT_EQ(b.ImageSize(), static_cast<std::size_t>(c.stride) * 3);
    }
}

TEST(BitmapLayout, RowsAreStoredBottomUp)
{
    TBitmap b(2, 3, TPixelFormat::pf24bit);
    EXPECT_EQ(b.ScanLine(2), b.Bits());
    EXPECT_EQ(b.ScanLine(0), b.Bits() + 2 * b.Stride());
    // The other rows must stay zero: Pixel(0, 2) lies at the start of the buffer, 16 bytes before
    // this row.
    b.ScanLine(0)[2] = 0xFF; // red of the top-left pixel
    EXPECT_EQ(b.Pixel(0, 0), 0x0000FFu);
    EXPECT_EQ(b.Pixel(0, 2), 0u);
}

TEST(BitmapSharing, CopiesShareUntilOneIsWritten)
{
    const TBitmap original = SolidBitmap(64, 64, 0x123456);
    TBitmap copy = original;
    TBitmap assigned;
    assigned.Assign(original);
    EXPECT_TRUE(copy.SharesPixelsWith(original));
    EXPECT_TRUE(assigned.SharesPixelsWith(original));

    // Asking a non-const bitmap for a row gives it pixels of its own before the write. Only the
    // blue byte of pixel 0 changes, so pixel 1 keeping its colour shows that the new rows were
    // filled from the shared ones.
    copy.ScanLine(5)[0] = 0;
    EXPECT_FALSE(copy.SharesPixelsWith(original));
    EXPECT_TRUE(assigned.SharesPixelsWith(original));
    EXPECT_EQ(original.Pixel(0, 5), 0x123456u);
    EXPECT_EQ(copy.Pixel(1, 5), 0x123456u);
}

TEST(BitmapSharing, ReadingNeverCopies)
{
    const TBitmap original = SolidBitmap(8, 8, clWhite);
    // The const matters: it selects the reading ScanLine, where the same call on a non-const
    // bitmap would detach.
    const TBitmap copy = original;
    // The counter belongs to the class, not to one bitmap, so only its change across the reads
    // means anything.
    const auto before = TBitmap::DetachCount();
    (void)copy.ScanLine(3);
    (void)copy.Pixel(1, 1);
    (void)copy.ConvertedTo24();
    EXPECT_EQ(TBitmap::DetachCount(), before);
}

TEST(BitmapSize, EmptyAndInvalidSizes)
{
    TBitmap b;
    EXPECT_TRUE(b.Empty());
    // One dimension alone leaves the bitmap without pixels, but the width is remembered, so the
    // later SetHeight(2) gives 10 x 2.
    b.SetWidth(10);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Bits(), nullptr);
    b.SetHeight(2);
    EXPECT_FALSE(b.Empty());
    // A refused size must leave the old one in place.
    EXPECT_THROW(b.SetSize(-1, 3), EInvalidGraphic);
    EXPECT_EQ(b.Width(), 10);
}

TEST(BitmapSize, MoreThanTheMachineHoldsIsOutOfResources)
{
    pixelmemory::SetCeiling(1 << 20);
    TBitmap b;
    // At 24 bits this would take 3,000,000 bytes, above the ceiling of 1,048,576.
    EXPECT_THROW(b.SetSize(1000, 1000), EOutOfResources);
    EXPECT_TRUE(b.Empty());
    pixelmemory::SetCeiling(0);
    // One 24-bit row alone would be 6,000,000,000 bytes, so the size has to be worked out in more
    // than 32 bits to be refused rather than wrap to something small.
    EXPECT_THROW(b.SetSize(2'000'000'000, 2'000'000'000), EOutOfResources);
}

// A picture may take at most half of the memory the machine has available,
// so that taking it never leaves the machine short.
TEST(BitmapSize, HalfOfTheAvailableMemoryStaysFree)
{
    constexpr std::size_t MiB = 1u << 20;
    const struct {
        std::size_t available, wanted;
        bool granted;
    } cases[] = {
        { 1000 * MiB, 500 * MiB, true }, { 1000 * MiB, 500 * MiB + 1, false },
        { 1000 * MiB, 900 * MiB, false }, { 12 * MiB, 6 * MiB, true },
        { 12 * MiB, 8 * MiB, false }, // small blocks count too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wanted) + " of " + std::to_string(c.available));
        pixelmemory::SetAvailableForTesting(c.available);
        if (c.granted)
            EXPECT_NO_THROW(pixelmemory::CheckAvailable(c.wanted));
        else
            EXPECT_THROW(pixelmemory::CheckAvailable(c.wanted), EOutOfResources);
    }
    // Nothing large is made when the answer is no.
    pixelmemory::SetAvailableForTesting(64 * MiB);
    TBitmap b;
    // At 24 bits this is 48,000,000 bytes, more than the 33,554,432 that half of 64 MiB allows.
    EXPECT_THROW(b.SetSize(4000, 4000), EOutOfResources);
    EXPECT_TRUE(b.Empty());
    pixelmemory::SetAvailableForTesting(0);
}

TEST(BitmapConvert, PaletteFormatsBecomeTrueColour)
{
    TBitmap grey(3, 1, TPixelFormat::pf8bit);
    grey.SetPalette({ { 0, 0, 0, 0 }, { 10, 20, 30, 0 } });
    // Pixel 0 is left at index 0, the value fresh rows hold.
    grey.ScanLine(0)[1] = 1;
    grey.ScanLine(0)[2] = 200; // outside the palette
    const TBitmap rgb = grey.ConvertedTo24();
    EXPECT_EQ(rgb.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_EQ(rgb.Pixel(0, 0), 0u);
    // Palette entries start with blue, so 10, 20, 30 comes back as 0x0A, 0x14, 0x1E from the high
    // byte down.
    EXPECT_EQ(rgb.Pixel(1, 0), 0x0A141Eu);
    EXPECT_EQ(rgb.Pixel(2, 0), 0u);

    TBitmap mono(9, 1, TPixelFormat::pf1bit);
    mono.ScanLine(0)[1] = 0x80; // pixel 8 set
    const TBitmap fromMono = mono.ConvertedTo24();
    EXPECT_EQ(fromMono.Pixel(7, 0), clBlack);
    EXPECT_EQ(fromMono.Pixel(8, 0), clWhite);
}

TEST(BitmapCanvas, DrawReplacesAndClips)
{
    TBitmap target = SolidBitmap(5, 4, clWhite);
    const TBitmap red = SolidBitmap(2, 2, 0x0000FF);
    target.Canvas().Draw(1, 1, red);
    target.Canvas().Draw(4, 3, red); // only its top-left pixel lands
    target.Canvas().Draw(-1, -1, red); // only its bottom-right pixel lands
    // One string per row from the top; R is red and a dot is the untouched white.
    const char* expected[] = {
        "R....",
        ".RR..",
        ".RR..",
        "....R",
    };
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(target.Pixel(x, y), expected[y][x] == 'R' ? 0x0000FFu : clWhite) << x << "," << y;
}

} // namespace
