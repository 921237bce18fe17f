/*
 * Hands packed DIBs in global memory blocks to the scanner component through FireCapture and
 * checks the bitmap that its capture event delivers. A test describes an image as a DibShape, the
 * fixtures turn it into bytes, and the pixels recorded in captures are compared with colours
 * computed from the same shape. FireCapture takes the block over, so afterwards a handle serves
 * only to show that the block is gone. Block failures show up in reports, while unusable headers
 * arrive as an event with an empty bitmap. The display depth is shared state that decides the
 * delivered format, so it is set before firing and put back to 32.
 */
#include "DibFixtures.h"
#include "ScannerFixture.h"

#include "platform/Application.h"
#include "platform/Gdi.h"
#include "platform/GlobalMemory.h"

#include <cstring>
#include <optional>

namespace {

using DeliveryTest = ScannerTest;

// Sixteen colours that differ in every channel.
std::vector<RGBQUAD> Colours(int count)
{
    // The casts wrap at 256, so entry 18 has red 270 - 256 = 14. Because 15 is odd, red alone
    // differs between all entries of a 256-entry table, and a wrong index always shows as a wrong
    // colour. Entry 1 is (15, 246, 70).
    std::vector<RGBQUAD> table;
    for (int i = 0; i < count; ++i)
        table.push_back(Quad(static_cast<std::uint8_t>(15 * i), static_cast<std::uint8_t>(255 - 9 * (i % 28)),
            static_cast<std::uint8_t>((70 * i) % 256)));
    return table;
}

// One DIB, the display it is converted for and the bitmap expected from it. An empty palette means
// that the delivered palette is not compared, not that it must be empty.
struct DeliveryCase {
    std::string name;
    DibShape dib;
    int displayBits;
    TPixelFormat format; // of the delivered bitmap
    // On an 8-bit display: the palette the bitmap carries, which is the one
    // realised for the conversion (the context's own colour cube when none).
    std::optional<std::vector<RGBQUAD>> palette;
};

// The palette expected when a DIB brings none that can be used: eight levels of red, eight of
// green and four of blue, with red changing fastest. Entry 100 has red 32 * (100 % 8) = 128, green
// 32 * (12 % 8) = 128 and blue 64 * (100 / 64) = 64.
std::vector<RGBQUAD> Cube()
{
    std::vector<RGBQUAD> cube;
    for (int i = 0; i < 256; ++i)
        cube.push_back(Quad(static_cast<std::uint8_t>(32 * (i % 8)),
            static_cast<std::uint8_t>(32 * ((i / 8) % 8)), static_cast<std::uint8_t>(64 * (i / 64))));
    return cube;
}

// Describes a DIB whose neighbouring pixels differ, so that shifted columns show up. The default
// width of 11 gives 33 bytes of pixels a row at 24 bits, which is no multiple of four, so row
// padding is exercised too.
DibShape Shape(
    DWORD headerSize, int bits, DWORD clrUsed, std::vector<RGBQUAD> table, int width = 11, int height = 5)
{
    DibShape shape;
    shape.headerSize = headerSize;
    shape.width = width;
    shape.height = height;
    shape.bits = bits;
    shape.clrUsed = clrUsed;
    shape.table = std::move(table);
    // Read after the table has moved into the shape. The lambda below keeps this number instead of
    // a reference, since the shape is returned by value.
    const std::size_t entries = shape.table.size();
    if (bits == 24)
        shape.pixel = [](int x, int y) {
            // The last pixel of the default size, (10, 4), is 0x102030 * 11 + 0x050000 * 4 =
            // 0xC56210.
            return static_cast<std::uint32_t>(0x102030 * (x + 1) + 0x050000 * y) & 0xFFFFFFu;
        };
    else
        shape.pixel = [entries, bits](int x, int y) {
            // Wrapping at the table size keeps each index inside a short table: pixel (10, 4)
            // gives 30 + 28 = 58, which is index 3 with five entries and 10 with sixteen. Without
            // a table the limit is what the depth can hold.
            const std::uint32_t limit = entries ? static_cast<std::uint32_t>(entries) : (1u << bits);
            return static_cast<std::uint32_t>(x * 3 + y * 7) % limit;
        };
    return shape;
}

// Runs one table of DIBs through a single open session and checks for each case the ownership of
// the block, the size, the format, the palette and, where the conversion keeps colours, each
// pixel.
TEST_F(DeliveryTest, EveryHeaderDepthAndTableBecomesABitmapWithItsPixels)
{
    // On a 32-bit display the indexed depths above 1 bit are expected as 24-bit bitmaps, on an
    // 8-bit display as 8-bit ones. A 1-bit DIB stays 1-bit on both.
    const std::vector<DeliveryCase> cases {
        { "1 bit, no biClrUsed", Shape(40, 1, 0, { Quad(0, 0, 0), Quad(255, 255, 255) }), 32,
            TPixelFormat::pf1bit, {} },
        { "1 bit on an 8-bit display stays 1 bit", Shape(40, 1, 0, { Quad(0, 0, 0), Quad(255, 255, 255) }), 8,
            TPixelFormat::pf1bit, {} },
        { "4 bits, no biClrUsed", Shape(40, 4, 0, Colours(16)), 32, TPixelFormat::pf24bit, {} },
        { "4 bits, biClrUsed 5", Shape(40, 4, 5, Colours(5)), 32, TPixelFormat::pf24bit, {} },
        { "8 bits, no biClrUsed: 256 entries", Shape(40, 8, 0, Colours(256)), 32, TPixelFormat::pf24bit, {} },
        { "8 bits, realised from its table", Shape(40, 8, 0, Colours(256)), 8, TPixelFormat::pf8bit,
            Colours(256) },
        { "8 bits, biClrUsed 3", Shape(40, 8, 3, Colours(3)), 32, TPixelFormat::pf24bit, {} },
        { "24 bits, no table", Shape(40, 24, 0, {}), 32, TPixelFormat::pf24bit, {} },
        { "24 bits on 8: the colour cube", Shape(40, 24, 0, {}), 8, TPixelFormat::pf8bit, Cube() },
        { "24 bits, biClrUsed 16: skipped and realised", Shape(40, 24, 16, Colours(16)), 8,
            TPixelFormat::pf8bit, Colours(16) },
        { "24 bits, biClrUsed 16, true colour", Shape(40, 24, 16, Colours(16)), 32, TPixelFormat::pf24bit,
            {} },
        { "108-byte header, 8 bits", Shape(108, 8, 0, Colours(256)), 32, TPixelFormat::pf24bit, {} },
        { "108-byte header makes no palette", Shape(108, 8, 0, Colours(256)), 8, TPixelFormat::pf8bit,
            Cube() },
        { "12-byte core header, 4 bits", Shape(12, 4, 0, Colours(16)), 32, TPixelFormat::pf24bit, {} },
        { "12-byte core header, 8 bits", Shape(12, 8, 0, Colours(256), 3, 2), 32, TPixelFormat::pf24bit, {} },
    };
    twain->Acquire(false); // so that blocks and contexts are counted with a session as it runs
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        display::SetStartupColorDepth(c.displayBits);
        captures.clear();
        // Counted before the DIB is built, so the numbers match afterwards only if FireCapture has
        // freed the block and whatever it created on the way.
        const std::size_t blocks = GlobalBlockCount();
        const std::size_t objects = GdiObjectCount();
        const std::size_t contexts = DeviceContextCount();
        const HGLOBAL dib = DibBlock(c.dib);
        twain->FireCapture(dib);

        EXPECT_EQ(GlobalSize(dib), 0u) << "the block is freed";
        EXPECT_EQ(GlobalBlockCount(), blocks);
        EXPECT_EQ(GdiObjectCount(), objects);
        EXPECT_EQ(DeviceContextCount(), contexts);
        ASSERT_EQ(captures.size(), 1u);
        const TBitmap& bmp = captures[0].bitmap;
        // Tells an event with a bitmap from one that passed a null pointer, which the fixture
        // records with an empty bitmap.
        ASSERT_FALSE(captures[0].none);
        ASSERT_EQ(bmp.Width(), c.dib.width);
        ASSERT_EQ(bmp.Height(), c.dib.height);
        EXPECT_EQ(bmp.PixelFormat(), c.format);
        // The sizes must agree before the loop indexes both. The fourth byte is expected to be 0
        // in each entry.
        if (c.palette) {
            ASSERT_EQ(bmp.Palette().size(), c.palette->size());
            for (std::size_t i = 0; i < c.palette->size(); ++i) {
                const RGBQUAD& want = (*c.palette)[i];
                EXPECT_EQ(bmp.Palette()[i], (TRGBQuad { want.rgbBlue, want.rgbGreen, want.rgbRed, 0 })) << i;
            }
        }
        // Pixels are compared only where no colour is replaced by a palette neighbour. That holds
        // above 8 bits and for 1-bit bitmaps.
        if (c.displayBits > 8 || c.format == TPixelFormat::pf1bit) {
            for (int y = 0; y < c.dib.height; ++y)
                for (int x = 0; x < c.dib.width; ++x)
                    ASSERT_EQ(bmp.Pixel(x, y), ShapeColour(c.dib, x, y)) << x << "," << y;
        } else if (c.palette && c.palette->size() == 256 && c.dib.bits == 8 && c.dib.headerSize == 40) {
            // Realised from its own table, every pixel keeps its colour.
            for (int y = 0; y < c.dib.height; ++y)
                for (int x = 0; x < c.dib.width; ++x)
                    ASSERT_EQ(bmp.Pixel(x, y), ShapeColour(c.dib, x, y)) << x << "," << y;
        }
    }
    // TearDown does not reset the depth, so a test that changes it has to do so itself.
    display::SetStartupColorDepth(32);
    EXPECT_TRUE(reports.empty());
}

// Sends the same picture stored top-down and bottom-up at four depths. ShapeColour counts y from
// the top in both, so the delivered bitmaps must look alike whichever way the rows lie in memory.
TEST_F(DeliveryTest, RowsAreReadInTheOrderTheSignOfTheHeightSays)
{
    // Every row differs from the others, so rows read in the wrong order or
    // shifted by one show in the pixels.
    struct OrderCase {
        int bits;
        std::vector<RGBQUAD> table;
    };
    const OrderCase cases[] = {
        { 1, { Quad(0, 0, 0), Quad(255, 255, 255) } },
        { 4, Colours(16) },
        { 8, Colours(256) },
        { 24, {} },
    };
    for (const auto& c : cases) {
        for (const bool topDown : { false, true }) {
            SCOPED_TRACE(std::to_string(c.bits) + (topDown ? " bits, top-down" : " bits, bottom-up"));
            captures.clear();
            DibShape shape = Shape(40, c.bits, 0, c.table, 9, 6);
            shape.topDown = topDown;
            // The usual pattern would repeat every second row here, as (3x + 7y) % 2 depends only
            // on whether x + y is odd. With x < y, row y starts with y set pixels, so each of the
            // six rows is different.
            if (c.bits == 1)
                shape.pixel = [](int x, int y) { return static_cast<std::uint32_t>(x < y ? 1 : 0); };
            twain->FireCapture(DibBlock(shape));
            ASSERT_EQ(captures.size(), 1u);
            const TBitmap& bmp = captures[0].bitmap;
            ASSERT_EQ(bmp.Width(), 9);
            ASSERT_EQ(bmp.Height(), 6) << "the height is the size of the negative one";
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 9; ++x)
                    ASSERT_EQ(bmp.Pixel(x, y), ShapeColour(shape, x, y)) << x << "," << y;
        }
    }
    EXPECT_TRUE(reports.empty());
}

// Pins the last cube entry, first in the expected table and then through a conversion, where a
// white pixel has to land on it.
TEST_F(DeliveryTest, TheColourCubeEndsAt224_224_192)
{
    const std::vector<RGBQUAD> cube = Cube();
    EXPECT_EQ(cube[255].rgbRed, 224);
    EXPECT_EQ(cube[255].rgbGreen, 224);
    EXPECT_EQ(cube[255].rgbBlue, 192);
    // A 24-bit DIB without a table still has to yield a palette handle.
    const std::vector<std::uint8_t> header = DibBytes(Shape(40, 24, 0, {}, 1, 1));
    GdiObject palette(CreateDibPalette(header.data()));
    ASSERT_NE(palette.Get(), 0u);
    // Checked through a conversion on an 8-bit display, where the realised
    // palette travels with the bitmap.
    display::SetStartupColorDepth(8);
    DibShape white = Shape(40, 24, 0, {}, 1, 1);
    white.pixel = [](int, int) { return 0xFFFFFFu; };
    twain->FireCapture(DibBlock(white));
    // Put back before the assertions, because a failing ASSERT leaves the test at once and would
    // leave the next one on an 8-bit display.
    display::SetStartupColorDepth(32);
    ASSERT_EQ(captures.size(), 1u);
    // The pixel is 0x00BBGGRR, so blue 192 is the leading C0 and green and red 224 are the two E0.
    EXPECT_EQ(captures[0].bitmap.Pixel(0, 0), 0xC0E0E0u) << "white's nearest is the cube's last entry";
}

// DibColorCount takes biClrUsed when it is not zero, and otherwise derives the count from the
// depth: 2, 16 or 256 entries up to 8 bits and none above. The count is 16 bits wide, so 0x10005
// comes out as 5.
TEST_F(DeliveryTest, ColourCounts)
{
    struct CountCase {
        DWORD headerSize;
        int bits;
        DWORD clrUsed;
        TW_UINT16 count;
    };
    const CountCase cases[] = {
        { 40, 1, 0, 2 },
        { 40, 4, 0, 16 },
        { 40, 8, 0, 256 },
        { 40, 24, 0, 0 },
        { 40, 16, 0, 0 },
        { 40, 24, 16, 16 },
        { 40, 8, 0x10005, 5 }, // its low 16 bits
        { 108, 8, 7, 7 },
        { 12, 4, 0, 16 },
        { 12, 1, 0, 2 },
    };
    for (const auto& c : cases) {
        // No table is written, since the count is read from the header alone.
        DibShape shape = Shape(c.headerSize, c.bits, c.clrUsed, {}, 1, 1);
        EXPECT_EQ(DibColorCount(DibBytes(shape).data()), c.count)
            << c.headerSize << " " << c.bits << " " << c.clrUsed;
    }
}

// The block belongs to the component even when nobody listens. Neither a real block nor a null
// handle may lead to a report.
TEST_F(DeliveryTest, WithoutAHandlerTheBlockIsFreedAndNothingElseHappens)
{
    twain->OnCaptrue = nullptr;
    const HGLOBAL dib = DibBlock(Shape(40, 24, 0, {}));
    twain->FireCapture(dib);
    EXPECT_EQ(GlobalSize(dib), 0u);
    twain->FireCapture(0);
    EXPECT_TRUE(reports.empty());
}

// A null handle still raises the event, with a null bitmap pointer, so a listener learns that the
// transfer brought nothing.
TEST_F(DeliveryTest, NoImageIsOneEventWithoutABitmap)
{
    twain->FireCapture(0);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].none);
    EXPECT_TRUE(reports.empty());
}

// Covers two handles that GlobalLock refuses, one already freed and one of zero bytes. Unlike a
// bad header, a failed lock gives a report and no capture event.
TEST_F(DeliveryTest, ABlockThatCannotBeLockedIsReportedAndNotDelivered)
{
    const HGLOBAL freed = GlobalAlloc(GHND, 100);
    GlobalFree(freed);
    const HGLOBAL empty = GlobalAlloc(GHND, 0);
    // With a session open, as during a batch: the report leaves it open.
    twain->Acquire(false);
    ASSERT_TRUE(twain->DSEnabled);
    for (const HGLOBAL dib : { freed, empty }) {
        reports.clear();
        twain->FireCapture(dib);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].text, "Could Not Lock Bitmap Memory.");
        // The first check uses the state recorded inside the error handler, the second the state
        // after FireCapture returned. Together they show that the session was open during the
        // report and stayed so.
        EXPECT_TRUE(reports[0].dsEnabled);
        EXPECT_TRUE(twain->DSEnabled);
    }
    EXPECT_EQ(GlobalSize(empty), 0u);
    EXPECT_EQ(GlobalLockCount(empty), 0u);
    EXPECT_TRUE(captures.empty());
}

// Damages valid DIBs in one place at a time and expects the same outcome for each: the block is
// freed, nothing is reported, and the event brings a bitmap object that is empty. The sizes in a
// header therefore have to be checked against the block before any row is read.
TEST_F(DeliveryTest, HeadersThatDoNotFitTheirBlockDeliverABitmapWithoutImage)
{
    auto cut = [](DibShape shape, std::size_t drop) {
        std::vector<std::uint8_t> bytes = DibBytes(shape);
        bytes.resize(bytes.size() - drop);
        return bytes;
    };
    // Overwrites four bytes at a header offset: 0 is biSize, 4 biWidth, 8 biHeight, 14 biBitCount,
    // 16 biCompression and 32 biClrUsed. At offset 14 the write also covers the low half of
    // biCompression, which stays 0 because the value is 16.
    auto patched = [](DibShape shape, std::size_t offset, std::uint32_t value) {
        std::vector<std::uint8_t> bytes = DibBytes(shape);
        std::memcpy(bytes.data() + offset, &value, sizeof(value));
        return bytes;
    };
    const DibShape rgb = Shape(40, 24, 0, {});
    const DibShape indexed = Shape(40, 8, 0, Colours(256));
    const auto prefix = [](const DibShape& shape, std::size_t bytes) {
        std::vector<std::uint8_t> all = DibBytes(shape);
        all.resize(bytes);
        return all;
    };
    // The 24-bit DIB has 40 + 5 * 36 = 220 bytes, so one byte less cuts its last row. The 8-bit
    // one needs 1024 bytes of table, and 300 bytes in all leave 260 of them. The most negative
    // height has no positive counterpart in 32 bits, so its size cannot be had by plain negation.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases {
        { "shorter than its header", prefix(rgb, 20) },
        { "three bytes", { 40, 0, 0 } },
        { "rows one byte short", cut(rgb, 1) },
        { "colour table cut", prefix(indexed, 300) },
        { "biClrUsed past the block", patched(indexed, 32, 60000) },
        { "height past the block", patched(rgb, 8, 100000) },
        { "absurd width", patched(rgb, 4, 0x7FFFFFFF) },
        { "zero width", patched(rgb, 4, 0) },
        { "negative height past the block", patched(rgb, 8, static_cast<std::uint32_t>(-100000)) },
        { "the most negative height", patched(rgb, 8, 0x80000000u) },
        { "biSize past the block", patched(rgb, 0, 0xFFFFFFF0u) },
        { "biSize below 40", patched(rgb, 0, 20) },
        { "16 bits per pixel", patched(rgb, 14, 16) },
        { "compressed", patched(rgb, 16, 1) },
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        captures.clear();
        const HGLOBAL dib = BlockOf(bytes);
        twain->FireCapture(dib);
        EXPECT_EQ(GlobalSize(dib), 0u);
        ASSERT_EQ(captures.size(), 1u);
        EXPECT_FALSE(captures[0].none);
        EXPECT_TRUE(captures[0].bitmap.Empty());
    }
    EXPECT_TRUE(reports.empty());
}

// The 8-bit DIB becomes a 24-bit bitmap on a 32-bit display, and 40 by 20 pixels then take 120 *
// 20 = 2400 bytes, more than the ceiling allows. The listener must still get its event, with an
// empty bitmap.
TEST_F(DeliveryTest, AConversionThatCannotBeHeldStillRaisesTheEvent)
{
    const HGLOBAL dib = DibBlock(Shape(40, 8, 0, Colours(256), 40, 20));
    ASSERT_NE(dib, 0u);
    pixelmemory::SetCeiling(1000);
    twain->FireCapture(dib);
    // Zero lifts the ceiling again, as TearDown also does.
    pixelmemory::SetCeiling(0);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(captures[0].bitmap.Empty());
}

} // namespace
