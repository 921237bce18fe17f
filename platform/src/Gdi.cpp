/*
 * Provides GDI-style device contexts, palettes and bitmaps on top of handle tables. Contexts live
 * in one table, palettes and bitmaps share another, and a context refers to its palette by handle.
 * For a DIB, the header is checked and its colour table expanded, then rows are converted one by
 * one to the target bitmap's format. A finished bitmap is moved into the object table, and a
 * TBitmap can later take it out again by handle.
 */
#include "platform/Gdi.h"

#include "platform/Application.h"
#include "platform/Bitmap.h"
#include "platform/DibRows.h"
#include "platform/GlobalMemory.h"
#include "platform/HandleTable.h"
#include "platform/WinApi.h"

#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace {
// The palette is referred to, not owned: it can be deleted while still selected here, and
// RealizePalette returns GDI_ERROR once the handle no longer resolves to a palette.
struct Context {
    HWND window = 0;
    HPALETTE selected = 0;
};

struct Palette {
    std::vector<TRGBQuad> entries;
    bool stock = false;
};

using Object = std::variant<Palette, TBitmap>;

HandleTable<Context>& Contexts()
{
    static HandleTable<Context>& table = HandleTable<Context>::Make(0x00200000);
    return table;
}

HandleTable<Object>& Objects()
{
    static HandleTable<Object>& table = HandleTable<Object>::Make(0x00300000);
    return table;
}

// The 256-colour cube every context starts with: red and green in eight
// steps, blue in four.
HPALETTE StockPalette()
{
    // Built once, on first use. Entry 77 has blue 64 * 1 = 64, green 32 * (9 % 8) = 32 and red 32
    // * 5 = 160. The highest steps are 192 and 224, so pure white is not in it.
    static const HPALETTE stock = [] {
        Palette palette;
        palette.stock = true;
        for (unsigned i = 0; i < 256; ++i)
            palette.entries.push_back(TRGBQuad { static_cast<std::uint8_t>(64 * (i / 64)),
                static_cast<std::uint8_t>(32 * ((i / 8) % 8)), static_cast<std::uint8_t>(32 * (i % 8)), 0 });
        return Objects().Add(Object(std::move(palette)));
    }();
    return stock;
}

// Copies the entries out, so the caller can go on using them after the palette is deleted. A
// bitmap's handle, like an unknown one, gives nullopt.
std::optional<std::vector<TRGBQuad>> PaletteEntries(HPALETTE palette)
{
    return Objects().With(palette, std::optional<std::vector<TRGBQuad>>(),
        [](Object& o) -> std::optional<std::vector<TRGBQuad>> {
            if (const auto* p = std::get_if<Palette>(&o))
                return p->entries;
            return std::nullopt;
        });
}

int DisplayBits()
{
    return Application ? Application->ScreenColorDepth() : 24;
}

// Finds the nearest entry of a palette, remembering every colour asked for.
class NearestColour {
public:
    // Keeps a reference to the palette, which must outlive this object and must not change, since
    // cached answers would go stale.
    explicit NearestColour(const std::vector<TRGBQuad>& palette)
        : palette_(palette)
    {
    }
    std::uint8_t operator()(const TRGBQuad& c)
    {
        const std::uint32_t key
            = (std::uint32_t { c.rgbRed } << 16) | (std::uint32_t { c.rgbGreen } << 8) | c.rgbBlue;
        if (auto it = cache_.find(key); it != cache_.end())
            return it->second;
        std::uint8_t best = 0;
        long bestDistance = std::numeric_limits<long>::max();
        // The search stops at 256 entries because the index has to fit a byte.
        for (std::size_t i = 0; i < palette_.size() && i < 256; ++i) {
            const long dr = long { palette_[i].rgbRed } - c.rgbRed;
            const long dg = long { palette_[i].rgbGreen } - c.rgbGreen;
            const long db = long { palette_[i].rgbBlue } - c.rgbBlue;
            const long distance = dr * dr + dg * dg + db * db;
            // Strictly less, so the lowest index wins a tie: in the stock palette a pure red of 48
            // lies 16 from both entry 1 (32) and entry 2 (64), and gives 1. An empty palette gives
            // 0.
            if (distance < bestDistance) {
                bestDistance = distance;
                best = static_cast<std::uint8_t>(i);
            }
        }
        cache_.emplace(key, best);
        return best;
    }

private:
    const std::vector<TRGBQuad>& palette_;
    std::unordered_map<std::uint32_t, std::uint8_t> cache_;
};

// The channels count equally: 128 in each sums to 384 and is white, while 255, 127 and 1 sum to
// 383 and are black.
bool WhiteEnough(const TRGBQuad& c)
{
    return int { c.rgbRed } + c.rgbGreen + c.rgbBlue >= 3 * 128;
}

// What a DIB's header and colour table say, checked.
struct DibFormat {
    int width = 0;
    int height = 0; // rows, whatever the direction
    bool topDown = false;
    int bits = 0;
    std::size_t stride = 0;
    DibLookup lookup {};
};

// Accepts uncompressed DIBs with a positive width and a non-zero height. The smallest LONG is
// refused because negating it below would overflow.
std::optional<DibFormat> ReadFormat(const BITMAPINFO* info)
{
    if (!info)
        return std::nullopt;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biCompression != BI_RGB || !IsDibBitCount(h.biBitCount)
        || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == std::numeric_limits<LONG>::min())
        return std::nullopt;
    DibFormat f;
    f.width = h.biWidth;
    f.topDown = h.biHeight < 0;
    f.height = f.topDown ? -h.biHeight : h.biHeight;
    f.bits = h.biBitCount;
    f.stride = TBitmap::StrideFor(f.width, f.bits);
    if (f.bits <= 8) {
        // A biClrUsed of 0 stands for a full table, 16 entries at 4 bits. A count beyond what the
        // depth can index is cut, so 300 at 8 bits reads 256.
        const std::size_t entries = h.biClrUsed
            ? std::min<std::size_t>(h.biClrUsed, std::size_t { 1 } << f.bits)
            : std::size_t { 1 } << f.bits;
        std::vector<TRGBQuad> table(entries);
        // The table starts biSize bytes in, which also suits headers longer than BITMAPINFOHEADER.
        // The caller's memory must really hold that many entries there.
        std::memcpy(
            table.data(), reinterpret_cast<const std::uint8_t*>(info) + h.biSize, entries * sizeof(TRGBQuad));
        f.lookup = MakeDibLookup(table.data(), table.size(), f.bits);
    }
    return f;
}

// The DIB row that holds picture row y (counted from the top).
const std::uint8_t* DibRow(const DibFormat& f, const void* bits, int y)
{
    // Bottom-up storage mirrors the row: with 100 rows, picture row 0 is stored row 99.
    const int stored = f.topDown ? y : f.height - 1 - y;
    return static_cast<const std::uint8_t*>(bits) + static_cast<std::size_t>(stored) * f.stride;
}

// Converts DIB rows into a bitmap's format, one row at a time.
class RowWriter {
public:
    // palette_ is declared before nearest_, so the copy exists when the search binds to it; keep
    // that order. The copy is taken here, so the target needs its palette before a writer is made.
    // Both target and format must outlive the writer.
    RowWriter(TBitmap& target, const DibFormat& format)
        : target_(target)
        , format_(format)
        , palette_(target.Palette())
        , nearest_(palette_)
        , bgr_(3 * static_cast<std::size_t>(format.width))
    {
    }

    void Write(int y, const std::uint8_t* row)
    {
        const int width = std::min(format_.width, target_.Width());
        std::uint8_t* out = target_.ScanLine(y);
        if (target_.PixelFormat() == TPixelFormat::pf1bit && format_.bits == 1) {
            // Line art: each of the row's two colours is black or white, so
            // whole bytes go at once; a page at 1200 dpi has 140 million pixels.
            const std::uint8_t ones = WhiteEnough(format_.lookup[1]) ? 0xFF : 0x00;
            const std::uint8_t zeros = WhiteEnough(format_.lookup[0]) ? 0xFF : 0x00;
            const int whole = width / 8;
            // A set bit picks ones, a clear bit zeros. With colour 0 white and colour 1 black,
            // 0xA5 becomes 0x5A.
            for (int i = 0; i < whole; ++i)
                out[i] = static_cast<std::uint8_t>((row[i] & ones) | (~row[i] & zeros));
            // The last width % 8 pixels go bit by bit, which leaves the rest of the final byte
            // alone: a width of 20 does two bytes, then pixels 16 to 19.
            for (int x = whole * 8; x < width; ++x) {
                const auto bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
                if ((row[x / 8] & bit ? ones : zeros) != 0)
                    out[x / 8] |= bit;
                else
                    out[x / 8] &= static_cast<std::uint8_t>(~bit);
            }
            return;
        }
        if (target_.PixelFormat() == TPixelFormat::pf24bit) {
            // Straight into the row: its fresh memory is touched once.
            UnpackDibRow(row, width, format_.bits, format_.lookup, out);
            return;
        }
        // Unpacks the full source width, which bgr_ is sized for, even when the target is narrower
        // and uses just the first pixels.
        UnpackDibRow(row, format_.width, format_.bits, format_.lookup, bgr_.data());
        const auto colour = [this](int x) {
            return TRGBQuad { bgr_[3 * x], bgr_[3 * x + 1], bgr_[3 * x + 2], 0 };
        };
        switch (target_.PixelFormat()) {
        case TPixelFormat::pf24bit:
            break;
        case TPixelFormat::pf8bit:
            for (int x = 0; x < width; ++x)
                out[x] = nearest_(colour(x));
            break;
        case TPixelFormat::pf1bit:
            for (int x = 0; x < width; ++x) {
                const auto bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
                if (WhiteEnough(colour(x)))
                    out[x / 8] |= bit;
                else
                    out[x / 8] &= static_cast<std::uint8_t>(~bit);
            }
            break;
        }
    }

private:
    TBitmap& target_;
    const DibFormat& format_;
    std::vector<TRGBQuad> palette_;
    NearestColour nearest_;
    std::vector<std::uint8_t> bgr_;
};
} // namespace

// A window of 0 is accepted without a lookup. The stock palette starts out selected, so the first
// SelectPalette has a non-zero handle to return.
HDC GetDC(HWND window)
{
    if (window != 0 && !IsWindow(window))
        return 0;
    return Contexts().Add(Context { window, StockPalette() });
}

int ReleaseDC(HWND window, HDC dc)
{
    const bool mine = Contexts().With(dc, false, [window](Context& c) { return c.window == window; });
    return mine && Contexts().Take(dc) ? 1 : 0;
}

int GetDeviceCaps(HDC dc, int index)
{
    if (!Contexts().Contains(dc))
        return 0;
    switch (index) {
    case BITSPIXEL:
        return DisplayBits();
    case PLANES:
        return 1;
    default:
        return 0;
    }
}

HPALETTE CreatePalette(const LOGPALETTE* palette)
{
    if (!palette || palette->palNumEntries == 0 || palette->palNumEntries > 256)
        return 0;
    Palette made;
    for (WORD i = 0; i < palette->palNumEntries; ++i) {
        const PALETTEENTRY& e = palette->palPalEntry[i];
        made.entries.push_back(TRGBQuad { e.peBlue, e.peGreen, e.peRed, 0 });
    }
    return Objects().Add(Object(std::move(made)));
}

// The palette is checked before the context changes, so a bad handle leaves the old selection in
// force. Returns the previous palette, or 0 on failure.
HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL)
{
    if (!PaletteEntries(palette))
        return 0;
    return Contexts().With(
        dc, HPALETTE { 0 }, [palette](Context& c) { return std::exchange(c.selected, palette); });
}

UINT RealizePalette(HDC dc)
{
    const HPALETTE selected = Contexts().With(dc, HPALETTE { 0 }, [](Context& c) { return c.selected; });
    if (!selected)
        return GDI_ERROR;
    const auto entries = PaletteEntries(selected);
    return entries ? static_cast<UINT>(entries->size()) : GDI_ERROR;
}

BOOL DeleteObject(HGDIOBJ object)
{
    if (object == StockPalette())
        return 0;
    return Objects().Take(object) ? 1 : 0;
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitCount, const void* bits)
{
    if (width <= 0 || height <= 0 || planes != 1)
        return 0;
    TPixelFormat format;
    switch (bitCount) {
    case 1:
        format = TPixelFormat::pf1bit;
        break;
    case 8:
        format = TPixelFormat::pf8bit;
        break;
    case 24:
        format = TPixelFormat::pf24bit;
        break;
    default:
        return 0;
    }
    try {
        TBitmap bitmap(width, height, format);
        if (format == TPixelFormat::pf1bit)
            bitmap.SetPalette({ TRGBQuad { 0, 0, 0, 0 }, TRGBQuad { 255, 255, 255, 0 } });
        if (bits) {
            // Input rows are padded to 16 bits, and only the bytes holding pixels are copied. For
            // 17 pixels at 1 bit, used is 3 and stride is 4.
            const std::size_t used = (static_cast<std::size_t>(width) * bitCount + 7) / 8;
            const std::size_t stride = (static_cast<std::size_t>(width) * bitCount + 15) / 16 * 2;
            for (int y = 0; y < height; ++y)
                std::memcpy(bitmap.ScanLine(y), static_cast<const std::uint8_t*>(bits) + y * stride, used);
        }
        return Objects().Add(Object(std::move(bitmap)));
    } catch (const std::exception&) {
        return 0;
    }
}

int SetDIBits(
    HDC, HBITMAP bitmap, UINT start, UINT lines, const void* bits, const BITMAPINFO* info, UINT usage)
{
    const auto format = ReadFormat(info);
    if (!format || format->topDown || !bits || usage != DIB_RGB_COLORS)
        return 0;
    return Objects().With(bitmap, 0, [&](Object& object) -> int {
        auto* target = std::get_if<TBitmap>(&object);
        if (!target)
            return 0;
        // `bits` holds DIB rows start, start + 1, ... counted from the
        // bottom of a picture `format->height` rows high.
        const long long height = std::min(format->height, target->Height());
        const long long first = std::min<long long>(start, height);
        const long long last = std::min<long long>(first + lines, height);
        try {
            RowWriter writer(*target, *format);
            for (long long r = first; r < last; ++r) {
                const auto* row = static_cast<const std::uint8_t*>(bits)
                    + static_cast<std::size_t>(r - first) * format->stride;
                writer.Write(static_cast<int>(height - 1 - r), row);
            }
        } catch (const std::exception&) {
            return 0;
        }
        return static_cast<int>(last - first);
    });
}

// The header gives the size and the context the format: 8 bits when the display has 8 or fewer,
// otherwise 24. The header's own bit count plays no part.
HBITMAP CreateDIBitmap(
    HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits, const BITMAPINFO* info, UINT usage)
{
    if (!header || header->biWidth <= 0 || header->biHeight == 0 || !Contexts().Contains(dc))
        return 0;
    const bool eightBit = GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES) <= 8;
    const HPALETTE selected = Contexts().With(dc, HPALETTE { 0 }, [](Context& c) { return c.selected; });
    const auto palette = PaletteEntries(selected);
    const LONG rows = header->biHeight < 0 ? -header->biHeight : header->biHeight;
    if (header->biHeight == std::numeric_limits<LONG>::min())
        return 0;
    try {
        TBitmap bitmap(header->biWidth, rows, eightBit ? TPixelFormat::pf8bit : TPixelFormat::pf24bit);
        // Must come before the RowWriter below, which copies the bitmap's palette when it is
        // built.
        if (eightBit && palette)
            bitmap.SetPalette(*palette);
        if (init & CBM_INIT) {
            const auto format = ReadFormat(info);
            // The DIB in info may differ from header in depth or direction, but not in size.
            if (!format || !bits || usage != DIB_RGB_COLORS || format->width != bitmap.Width()
                || format->height != bitmap.Height())
                return 0;
            RowWriter writer(bitmap, *format);
            for (int y = 0; y < format->height; ++y)
                writer.Write(y, DibRow(*format, bits, y));
        }
        return Objects().Add(Object(std::move(bitmap)));
    } catch (const std::exception&) {
        return 0;
    }
}

HBITMAP CreateBitmapFromDibBlock(HDC dc, HGLOBAL block, std::size_t rowsAt, int width, int height,
    int bitsPerPixel, const std::vector<TRGBQuad>& table)
{
    if (width <= 0 || height <= 0 || !Contexts().Contains(dc)
        || GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES) <= 8
        || (bitsPerPixel != 24 && bitsPerPixel != 8 && bitsPerPixel != 4 && bitsPerPixel != 1))
        return 0;
    const std::size_t stride = TBitmap::StrideFor(width, bitsPerPixel);
    // Dividing instead of multiplying keeps the test itself from overflowing; past it, rowsAt +
    // stride * height fits in size_t.
    if (stride > (std::numeric_limits<std::size_t>::max() - rowsAt) / static_cast<std::size_t>(height))
        return 0;
    try {
        // A callable, so the block is not taken until the bitmap factory calls it; the refusals
        // above leave it untouched.
        const auto take
            = [&] { return GlobalTakeMemory(block, rowsAt + stride * static_cast<std::size_t>(height)); };
        TBitmap bitmap = bitsPerPixel == 24
            ? TBitmap::Adopt24(width, height, rowsAt, take)
            : TBitmap::AdoptNarrow(width, height, bitsPerPixel, table, rowsAt, take);
        if (bitmap.Empty())
            return 0;
        return Objects().Add(Object(std::move(bitmap)));
    } catch (const std::exception&) {
        return 0;
    }
}

std::size_t DeviceContextCount()
{
    return Contexts().Count();
}

std::size_t GdiObjectCount()
{
    // The stock palette is always there and is no one's to delete.
    StockPalette();
    // The stock palette exists by now, so the count is at least 1 and the subtraction can't wrap.
    return Objects().Count() - 1;
}

// Moves the bitmap out of the object table, so the handle gives up its object and this TBitmap
// holds the picture. When no bitmap is found, this one is cleared instead.
void TBitmap::SetHandle(HBITMAP handle)
{
    std::optional<Object> object = Objects().Take(handle);
    TBitmap* taken = object ? std::get_if<TBitmap>(&*object) : nullptr;
    if (taken)
        *this = std::move(*taken);
    else
        Clear();
}
