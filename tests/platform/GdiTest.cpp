#include "platform/Gdi.h"
#include "platform/Application.h"
#include "platform/Bitmap.h"
#include "platform/Component.h"
#include "platform/GlobalMemory.h"
#include "platform/TestSeams.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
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
// in a block small enough for the heap and one the kernel maps; the bitmap
// then behaves as any other: it shares until written, and its block is
// freed once, with the last picture that shares it.
TEST_F(Gdi, ABitmapThatTookOverADibBlockBehavesAsAnyOther)
{
    const struct {
        const char* title;
        int width;
        int height;
    } cases[] = { { "3 x 2, from the heap", 3, 2 }, { "1001 x 700, mapped", 1001, 700 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        display::SetStartupColorDepth(24);
        const std::size_t stride = (static_cast<std::size_t>(c.width) * 3 + 3) / 4 * 4;
        const std::size_t rowsAt = sizeof(BITMAPINFOHEADER);
        OwnedBlock block(rowsAt + stride * c.height);
        ASSERT_TRUE(block);
        std::uint8_t* base = nullptr;
        {
            LockedBlock locked(block.Get());
            ASSERT_TRUE(locked);
            base = locked.Bytes();
            const DibInfo header(c.width, c.height, 24);
            std::memcpy(base, header.bytes.data(), rowsAt);
            for (std::size_t i = 0; i < stride * c.height; ++i)
                base[rowsAt + i] = static_cast<std::uint8_t>(i / stride * 7 + i % stride * 3 + 5);
        }
        // The colour of (x, y), counted from the top, as the stored bytes say.
        const auto stored = [&](int x, int y) {
            const std::size_t at = (c.height - 1 - y) * stride + 3 * x;
            const auto byte = [&](std::size_t i) {
                return static_cast<std::uint8_t>(i / stride * 7 + i % stride * 3 + 5);
            };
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
        if (stride * c.height >= (2u << 20)) {
            errno = 0;
            EXPECT_EQ(msync(base, 4096, MS_ASYNC), -1);
            EXPECT_EQ(errno, ENOMEM) << "still mapped";
        }
    }
}

} // namespace
