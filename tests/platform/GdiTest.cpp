#include "platform/Gdi.h"
#include "platform/Application.h"
#include "platform/Bitmap.h"
#include "platform/Component.h"
#include "platform/GlobalMemory.h"
#include "platform/Image.h"
#include "platform/TestSeams.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A DIB's header and full colour table, as one BITMAPINFO.
struct DibInfo {
    explicit DibInfo(int width, int height, int bits, std::vector<RGBQUAD> table = {})
        : bytes(sizeof(BITMAPINFOHEADER) + table.size() * sizeof(RGBQUAD))
    {
        BITMAPINFOHEADER h {};
        h.biSize = sizeof(h);
        h.biWidth = width;
        h.biHeight = height;
        h.biPlanes = 1;
        h.biBitCount = static_cast<WORD>(bits);
        h.biClrUsed = static_cast<DWORD>(table.size());
        std::memcpy(bytes.data(), &h, sizeof(h));
        if (!table.empty())
            std::memcpy(bytes.data() + sizeof(h), table.data(), table.size() * sizeof(RGBQUAD));
    }
    const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(bytes.data()); }
    const BITMAPINFOHEADER* Header() const { return &Info()->bmiHeader; }
    std::vector<std::uint8_t> bytes;
};

// A global block whose bytes from `rowsAt` on are `rows` bytes made by
// `byte(i)`; `base` is where the block's memory lies.
OwnedBlock FilledBlock(std::size_t rowsAt, std::size_t rows,
    const std::function<std::uint8_t(std::size_t)>& byte, std::uint8_t*& base, bool inMemoryFile = false)
{
    OwnedBlock block;
    if (inMemoryFile) {
        // As a scanned page's block is made: a memory file mapped privately.
        const int fd = memfd_create("gdi-test", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(rowsAt + rows)) != 0)
            return OwnedBlock();
        block = OwnedBlock::Adopt(GlobalAdopt(pixelmemory::MapFile(fd, rowsAt + rows), rowsAt + rows));
        close(fd);
    } else {
        block = OwnedBlock(rowsAt + rows);
    }
    LockedBlock locked(block.Get());
    if (!locked)
        return OwnedBlock();
    base = locked.Bytes();
    for (std::size_t i = 0; i < rows; ++i)
        base[rowsAt + i] = byte(i);
    return block;
}

class Gdi : public ::testing::Test {
protected:
    void SetUp() override
    {
        contextsBefore = DeviceContextCount();
        objectsBefore = GdiObjectCount();
        window = form.Handle();
    }
    void TearDown() override
    {
        display::SetStartupColorDepth(depth);
        EXPECT_EQ(DeviceContextCount(), contextsBefore);
        EXPECT_EQ(GdiObjectCount(), objectsBefore);
    }
    TBitmap Take(HBITMAP handle)
    {
        TBitmap bitmap;
        bitmap.SetHandle(handle);
        return bitmap;
    }

    TForm form;
    HWND window = 0;
    int depth = Application->ScreenColorDepth();
    std::size_t contextsBefore = 0, objectsBefore = 0;
};

TEST_F(Gdi, AColourDibBecomesATrueColourBitmapOnATrueColourDisplay)
{
    display::SetStartupColorDepth(32);
    // Two rows of 2 pixels, 8 bits: the bottom row is stored first.
    const DibInfo dib(2, 2, 8, { { 0, 0, 255, 0 }, { 255, 0, 0, 0 }, { 0, 255, 0, 0 } });
    const std::uint8_t rows[] = { 0, 1, 0, 0, 2, 2, 0, 0 };
    WindowDC dc(window);
    ASSERT_NE(dc.Get(), 0u);
    EXPECT_EQ(GetDeviceCaps(dc.Get(), BITSPIXEL), 32);
    const TBitmap bitmap
        = Take(CreateDIBitmap(dc.Get(), dib.Header(), CBM_INIT, rows, dib.Info(), DIB_RGB_COLORS));
    ASSERT_EQ(bitmap.PixelFormat(), TPixelFormat::pf24bit);
    EXPECT_EQ(bitmap.Pixel(0, 0), 0x00FF00u);
    EXPECT_EQ(bitmap.Pixel(0, 1), 0x0000FFu);
    EXPECT_EQ(bitmap.Pixel(1, 1), 0xFF0000u);
}

TEST_F(Gdi, OnAnEightBitDisplayEachPixelTakesTheNearestColourOfTheRealisedPalette)
{
    display::SetStartupColorDepth(8);
    std::vector<std::uint8_t> logical(sizeof(LOGPALETTE) + 2 * sizeof(PALETTEENTRY));
    auto* lp = reinterpret_cast<LOGPALETTE*>(logical.data());
    lp->palVersion = 0x300;
    lp->palNumEntries = 3;
    lp->palPalEntry[0] = { 0, 0, 0, 0 };
    lp->palPalEntry[1] = { 200, 0, 0, 0 };
    lp->palPalEntry[2] = { 0, 0, 250, 0 };
    GdiObject palette(CreatePalette(lp));
    ASSERT_NE(palette.Get(), 0u);
    WindowDC dc(window);
    SelectedPalette selected(dc.Get(), palette.Get(), false);
    ASSERT_TRUE(selected.Selected());
    EXPECT_EQ(RealizePalette(dc.Get()), 3u);

    const DibInfo dib(3, 1, 24);
    const std::uint8_t row[] = { 0, 10, 255, 240, 0, 0, 5, 5, 5, 0, 0, 0 }; // red, blue, near black
    const TBitmap bitmap
        = Take(CreateDIBitmap(dc.Get(), dib.Header(), CBM_INIT, row, dib.Info(), DIB_RGB_COLORS));
    ASSERT_EQ(bitmap.PixelFormat(), TPixelFormat::pf8bit);
    ASSERT_EQ(bitmap.Palette().size(), 3u);
    EXPECT_EQ(bitmap.ScanLine(0)[0], 1);
    EXPECT_EQ(bitmap.ScanLine(0)[1], 2);
    EXPECT_EQ(bitmap.ScanLine(0)[2], 0);
    EXPECT_EQ(bitmap.Pixel(0, 0), 0x0000C8u);
}

TEST_F(Gdi, AMonochromeBitmapStaysOneBitWhateverTheDisplay)
{
    const DibInfo dib(9, 2, 1, { { 0, 0, 0, 0 }, { 255, 255, 255, 0 } });
    // Bottom row all set, top row only the ninth pixel.
    const std::uint8_t rows[] = { 0xFF, 0x80, 0, 0, 0x00, 0x80, 0, 0 };
    GdiObject mono(CreateBitmap(9, 2, 1, 1, nullptr));
    ASSERT_NE(mono.Get(), 0u);
    WindowDC dc(window);
    EXPECT_EQ(SetDIBits(dc.Get(), mono.Get(), 0, 2, rows, dib.Info(), DIB_RGB_COLORS), 2);
    const HBITMAP handle = mono.Get();
    TBitmap bitmap;
    bitmap.SetHandle(handle);
    EXPECT_FALSE(DeleteObject(handle)) << "the bitmap object owns it now";
    ASSERT_EQ(bitmap.PixelFormat(), TPixelFormat::pf1bit);
    EXPECT_EQ(bitmap.Pixel(0, 0), clBlack);
    EXPECT_EQ(bitmap.Pixel(8, 0), clWhite);
    EXPECT_EQ(bitmap.Pixel(3, 1), clWhite);
    // The guard's own delete of the taken handle fails harmlessly.
}

// Line art reaches its monochrome bitmap whatever its colour table says:
// each of the two colours becomes black or white by how light it is, across
// whole bytes and a last byte the row only partly fills.
TEST_F(Gdi, LineArtTakesEachOfItsTwoColoursAsBlackOrWhite)
{
    const RGBQUAD black { 0, 0, 0, 0 }, white { 255, 255, 255, 0 }, darkRed { 0, 0, 160, 0 },
        paleYellow { 170, 255, 255, 0 };
    const struct {
        const char* title;
        std::vector<RGBQUAD> table;
        bool zeroWhite, oneWhite;
    } cases[] = {
        { "black, white", { black, white }, false, true },
        { "white, black", { white, black }, true, false },
        { "both dark", { black, darkRed }, false, false },
        { "both light", { paleYellow, white }, true, true },
    };
    constexpr int width = 19, height = 3;
    constexpr int stride = 4;
    const auto bit = [](int x, int y) { return ((x * 5 + y * 3) % 7) < 3; };
    std::vector<std::uint8_t> rows(stride * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (bit(x, y))
                rows[(height - 1 - y) * stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    WindowDC dc(window);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const DibInfo dib(width, height, 1, c.table);
        GdiObject mono(CreateBitmap(width, height, 1, 1, nullptr));
        ASSERT_NE(mono.Get(), 0u);
        // What was there before must not show through.
        std::vector<std::uint8_t> ones(stride * height, 0xFF);
        const DibInfo plain(width, height, 1, { black, white });
        ASSERT_EQ(
            SetDIBits(dc.Get(), mono.Get(), 0, height, ones.data(), plain.Info(), DIB_RGB_COLORS), height);
        ASSERT_EQ(
            SetDIBits(dc.Get(), mono.Get(), 0, height, rows.data(), dib.Info(), DIB_RGB_COLORS), height);
        const HBITMAP handle = mono.Get();
        TBitmap bitmap;
        bitmap.SetHandle(handle);
        ASSERT_EQ(bitmap.PixelFormat(), TPixelFormat::pf1bit);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(bitmap.Pixel(x, y), (bit(x, y) ? c.oneWhite : c.zeroWhite) ? clWhite : clBlack)
                    << x << ", " << y;
    }
}

TEST_F(Gdi, BadHandlesAndDibsFailSafely)
{
    EXPECT_EQ(GetDC(0x7FFFFFF0u), 0u);
    EXPECT_EQ(ReleaseDC(window, 0x7FFFFFF0u), 0);
    EXPECT_EQ(SelectPalette(0x7FFFFFF0u, 0x7FFFFFF0u, false), 0u);
    EXPECT_EQ(RealizePalette(0x7FFFFFF0u), GDI_ERROR);
    EXPECT_FALSE(DeleteObject(0x7FFFFFF0u));
    EXPECT_EQ(CreateBitmap(0, 5, 1, 1, nullptr), 0u);
    EXPECT_EQ(CreateBitmap(5, 5, 1, 16, nullptr), 0u);

    WindowDC dc(window);
    const std::uint8_t rows[8] = {};
    const DibInfo sixteen(2, 2, 16);
    EXPECT_EQ(CreateDIBitmap(dc.Get(), sixteen.Header(), CBM_INIT, rows, sixteen.Info(), DIB_RGB_COLORS), 0u);
    const DibInfo empty(0, 2, 24);
    EXPECT_EQ(CreateDIBitmap(dc.Get(), empty.Header(), CBM_INIT, rows, empty.Info(), DIB_RGB_COLORS), 0u);
    TBitmap bitmap(3, 3);
    bitmap.SetHandle(0);
    EXPECT_TRUE(bitmap.Empty());

    // A context is its window's: released only with that window.
    const HDC other = GetDC(window);
    EXPECT_EQ(ReleaseDC(window + 4, other), 0);
    EXPECT_EQ(ReleaseDC(window, other), 1);
    EXPECT_EQ(ReleaseDC(window, other), 0);
}

// A 24-bit bottom-up DIB's block becomes a bitmap's pixels without a copy,
// in a block small enough for the heap, one the kernel maps, and one mapped
// from a memory file; the bitmap then behaves as any other: it shares until
// written, and its block is freed once, with the last picture that shares it.
TEST_F(Gdi, ABitmapThatTookOverADibBlockBehavesAsAnyOther)
{
    const struct {
        const char* title;
        int width;
        int height;
        bool inMemoryFile;
    } cases[] = { { "3 x 2, from the heap", 3, 2, false }, { "1001 x 700, mapped", 1001, 700, false },
        { "5 x 3, from a memory file", 5, 3, true }, { "1001 x 700, from a memory file", 1001, 700, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        display::SetStartupColorDepth(24);
        const std::size_t stride = (static_cast<std::size_t>(c.width) * 3 + 3) / 4 * 4;
        const std::size_t rowsAt = sizeof(BITMAPINFOHEADER);
        const auto byte
            = [&](std::size_t i) { return static_cast<std::uint8_t>(i / stride * 7 + i % stride * 3 + 5); };
        std::uint8_t* base = nullptr;
        OwnedBlock block = FilledBlock(rowsAt, stride * c.height, byte, base, c.inMemoryFile);
        ASSERT_TRUE(block);
        const DibInfo header(c.width, c.height, 24);
        std::memcpy(base, header.bytes.data(), rowsAt);
        // The colour of (x, y), counted from the top, as the stored bytes say.
        const auto stored = [&](int x, int y) {
            const std::size_t at = (c.height - 1 - y) * stride + 3 * x;
            return TColor { byte(at + 2) } | TColor { byte(at + 1) } << 8 | TColor { byte(at) } << 16;
        };
        WindowDC dc(window);
        const std::size_t blocks = GlobalBlockCount();

        // Not taken: a locked block, one too small, an 8-bit display.
        {
            LockedBlock locked(block.Get());
            EXPECT_EQ(CreateBitmapFromDibBlock(dc.Get(), block.Get(), rowsAt, c.width, c.height), 0u);
        }
        EXPECT_EQ(CreateBitmapFromDibBlock(dc.Get(), block.Get(), rowsAt, c.width, c.height + 1), 0u);
        display::SetStartupColorDepth(8);
        EXPECT_EQ(CreateBitmapFromDibBlock(dc.Get(), block.Get(), rowsAt, c.width, c.height), 0u);
        display::SetStartupColorDepth(24);
        EXPECT_EQ(GlobalBlockCount(), blocks);

        const HBITMAP handle = CreateBitmapFromDibBlock(dc.Get(), block.Get(), rowsAt, c.width, c.height);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(GlobalBlockCount(), blocks - 1) << "the block is the bitmap's now";
        EXPECT_EQ(GlobalLock(block.Get()), nullptr);
        block.Release();
        {
            const TBitmap bitmap = Take(handle);
            ASSERT_EQ(bitmap.PixelFormat(), TPixelFormat::pf24bit);
            ASSERT_EQ(bitmap.Width(), c.width);
            ASSERT_EQ(bitmap.Height(), c.height);
            EXPECT_EQ(bitmap.Bits(), base + rowsAt) << "copied";
            for (const auto& [x, y] : { std::pair { 0, 0 }, { c.width - 1, 0 }, { 0, c.height - 1 },
                     { c.width - 1, c.height - 1 } })
                EXPECT_EQ(bitmap.Pixel(x, y), stored(x, y)) << x << ", " << y;

            TBitmap copy = bitmap;
            EXPECT_TRUE(copy.SharesPixelsWith(bitmap));
            const std::uint64_t detaches = TBitmap::DetachCount();
            copy.ScanLine(0)[0] ^= 0xFF;
            EXPECT_EQ(TBitmap::DetachCount(), detaches + 1);
            EXPECT_FALSE(copy.SharesPixelsWith(bitmap));
            EXPECT_EQ(bitmap.Pixel(0, 0), stored(0, 0)) << "written through a copy";
            EXPECT_NE(copy.Pixel(0, 0), stored(0, 0));
        }
        // Gone with the last picture (a block from the heap is checked by the
        // sanitizers: freed twice, at the wrong address or not at all).
        if (c.inMemoryFile || stride * c.height >= (2u << 20)) {
            errno = 0;
            EXPECT_EQ(msync(base, 4096, MS_ASYNC), -1);
            EXPECT_EQ(errno, ENOMEM) << "still mapped";
        }
    }
}

// A grey, palette or line-art page's block is taken over as a 24-bit bitmap
// that keeps the block's narrow rows: showing it and reading its pixels make
// no 24-bit rows; they are made once, when someone asks for them, and a
// writer gets rows of its own while the others keep sharing the block.
TEST_F(Gdi, ANarrowDibBlockIsKeptUntilItsWideRowsAreWanted)
{
    const RGBQUAD red { 0, 0, 255, 0 }, green { 0, 200, 0, 0 }, blue { 250, 0, 0, 0 },
        white { 255, 255, 255, 0 };
    std::vector<RGBQUAD> grey;
    for (int i = 0; i < 256; ++i)
        grey.push_back(RGBQUAD { static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0 });
    const struct {
        const char* title;
        int width;
        int height;
        int bits;
        std::vector<RGBQUAD> table;
        bool inMemoryFile = false;
    } cases[] = {
        { "8-bit grey, 5 x 3", 5, 3, 8, grey },
        // Indices past the table's three colours are black.
        { "8-bit, three colours, 7 x 4", 7, 4, 8, { red, green, blue } },
        { "4-bit, 9 x 2", 9, 2, 4, { blue, red, white, green } },
        { "1-bit, white first, 13 x 3", 13, 3, 1, { white, red } },
        { "8-bit grey, 1001 x 2100, mapped", 1001, 2100, 8, grey },
        { "8-bit grey, 1001 x 2100, from a memory file", 1001, 2100, 8, grey, true },
        { "1-bit, white first, 13 x 3, from a memory file", 13, 3, 1, { white, red }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        display::SetStartupColorDepth(24);
        const std::size_t stride = (static_cast<std::size_t>(c.width) * c.bits + 31) / 32 * 4;
        const std::size_t rowsAt = sizeof(BITMAPINFOHEADER) + c.table.size() * sizeof(RGBQUAD);
        const auto byte
            = [&](std::size_t i) { return static_cast<std::uint8_t>(i / stride * 11 + i % stride * 5 + 3); };
        std::uint8_t* base = nullptr;
        OwnedBlock block = FilledBlock(rowsAt, stride * c.height, byte, base, c.inMemoryFile);
        ASSERT_TRUE(block);
        // The colour of (x, y), counted from the top, as 0x00BBGGRR: the
        // pixel's index read from the stored bytes (leftmost pixel in the
        // high bits), its table entry, black past the table.
        const auto expected = [&](int x, int y) {
            const std::size_t row = (c.height - 1 - y) * stride;
            const int perByte = 8 / c.bits;
            const unsigned shift = static_cast<unsigned>(8 - c.bits * (x % perByte + 1));
            const unsigned index = (byte(row + x / perByte) >> shift) & ((1u << c.bits) - 1);
            const RGBQUAD q = index < c.table.size() ? c.table[index] : RGBQUAD {};
            return TColor { q.rgbRed } | TColor { q.rgbGreen } << 8 | TColor { q.rgbBlue } << 16;
        };
        std::vector<TRGBQuad> table;
        for (const RGBQUAD& q : c.table)
            table.push_back(TRGBQuad { q.rgbBlue, q.rgbGreen, q.rgbRed, 0 });

        WindowDC dc(window);
        const std::size_t blocks = GlobalBlockCount();
        EXPECT_EQ(
            CreateBitmapFromDibBlock(dc.Get(), block.Get(), rowsAt, c.width, c.height + 1, c.bits, table),
            0u);
        EXPECT_EQ(CreateBitmapFromDibBlock(dc.Get(), block.Get(), rowsAt, c.width, c.height, 16, table), 0u);
        EXPECT_EQ(GlobalBlockCount(), blocks);
        const HBITMAP handle
            = CreateBitmapFromDibBlock(dc.Get(), block.Get(), rowsAt, c.width, c.height, c.bits, table);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(GlobalBlockCount(), blocks - 1) << "the block is the bitmap's now";
        block.Release();
        {
            const std::uint64_t widened = TBitmap::WidenCount();
            const TBitmap bitmap = Take(handle);
            ASSERT_EQ(bitmap.PixelFormat(), TPixelFormat::pf24bit) << "the display's format";
            ASSERT_EQ(bitmap.Width(), c.width);
            ASSERT_EQ(bitmap.Height(), c.height);
            EXPECT_EQ(bitmap.StoredLine(c.height - 1), base + rowsAt) << "copied";
            const std::pair<int, int> corners[]
                = { { 0, 0 }, { c.width - 1, 0 }, { 0, c.height - 1 }, { c.width - 1, c.height - 1 } };
            for (const auto& [x, y] : corners)
                EXPECT_EQ(bitmap.Pixel(x, y), expected(x, y)) << x << ", " << y;
            const QImage shown = RenderStretched(bitmap, QSize(c.width, c.height));
            for (const auto& [x, y] : corners) {
                const TColor e = expected(x, y);
                EXPECT_EQ(shown.pixel(x, y), qRgb(e & 0xFF, (e >> 8) & 0xFF, e >> 16))
                    << "shown " << x << ", " << y;
            }
            EXPECT_EQ(TBitmap::WidenCount(), widened) << "reading or showing made 24-bit rows";

            // Asked for: every pixel of every row, blue, green, red; made once.
            const TBitmap shared = bitmap;
            const std::uint8_t* wide = shared.ScanLine(0);
            EXPECT_EQ(TBitmap::WidenCount(), widened + 1);
            for (int y = 0; y < c.height; ++y) {
                const std::uint8_t* row = bitmap.ScanLine(y);
                for (int x = 0; x < c.width; ++x) {
                    const TColor e = expected(x, y);
                    ASSERT_EQ(TColor { row[3 * x + 2] } | TColor { row[3 * x + 1] } << 8
                            | TColor { row[3 * x] } << 16,
                        e)
                        << "wide " << x << ", " << y;
                }
            }
            EXPECT_EQ(bitmap.ScanLine(0), wide);
            EXPECT_EQ(TBitmap::WidenCount(), widened + 1) << "made twice";

            // A writer's rows are its own; the others keep sharing the block.
            TBitmap copy = bitmap;
            copy.ScanLine(0)[0] ^= 0xFF;
            EXPECT_FALSE(copy.SharesPixelsWith(bitmap));
            EXPECT_EQ(copy.StoredBitsPerPixel(), 24);
            EXPECT_EQ(bitmap.StoredBitsPerPixel(), c.bits);
            EXPECT_EQ(bitmap.Pixel(0, 0), expected(0, 0)) << "written through a copy";
            EXPECT_NE(copy.Pixel(0, 0), expected(0, 0));
            EXPECT_EQ(copy.Pixel(c.width - 1, c.height - 1), expected(c.width - 1, c.height - 1));
        }
        if (c.inMemoryFile || stride * c.height >= (2u << 20)) {
            errno = 0;
            EXPECT_EQ(msync(base, 4096, MS_ASYNC), -1);
            EXPECT_EQ(errno, ENOMEM) << "still mapped";
        }
    }
}

} // namespace
