// Delivering a DIB as a bitmap of the display's format through OnCaptrue.

#include "RecordAccess.h"
#include "scanner/UlvoTwain.h"

#include "platform/Bitmap.h"
#include "platform/DibRows.h"
#include "platform/Gdi.h"
#include "platform/GlobalMemory.h"
#include "platform/WinBitmap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

using records::ReadAt;

namespace {
constexpr const char* kLockFailed = "Could Not Lock Bitmap Memory.";
} // namespace

// Gives the number of colour table entries. A core header has no biClrUsed, so there the depth
// alone decides; otherwise a nonzero biClrUsed wins. An 8-bit DIB gives 256 with biClrUsed 0 and
// 16 with biClrUsed 16, while a 24-bit one without a stated count gives 0.
TW_UINT16 DibColorCount(const void* header)
{
    unsigned bits = 0;
    if (ReadAt<DWORD>(header, offsetof(BITMAPINFOHEADER, biSize)) == sizeof(BITMAPCOREHEADER)) {
        bits = ReadAt<WORD>(header, offsetof(BITMAPCOREHEADER, bcBitCount));
    } else {
        const DWORD used = ReadAt<DWORD>(header, offsetof(BITMAPINFOHEADER, biClrUsed));
        if (used != 0)
            return static_cast<TW_UINT16>(used);
        bits = ReadAt<WORD>(header, offsetof(BITMAPINFOHEADER, biBitCount));
    }
    switch (bits) {
    case 1:
        return 2;
    case 4:
        return 16;
    case 8:
        return 256;
    default:
        return 0;
    }
}

HPALETTE CreateDibPalette(const void* header)
{
    if (!header || ReadAt<DWORD>(header, 0) != sizeof(BITMAPINFOHEADER))
        return 0;
    const TW_UINT16 count = DibColorCount(header);
    const WORD bits = ReadAt<WORD>(header, offsetof(BITMAPINFOHEADER, biBitCount));
    // A 24-bit DIB without a table still gets a palette, a made-up spread of 256 colours; other
    // depths without a table get none.
    const unsigned entries = count != 0 ? count : (bits == 24 ? 256u : 0u);
    if (entries == 0)
        return 0;
    OwnedBlock scratch(offsetof(LOGPALETTE, palPalEntry) + entries * sizeof(PALETTEENTRY));
    LockedBlock locked(scratch.Get());
    if (!locked)
        return 0;
    auto* palette = static_cast<LOGPALETTE*>(locked.Data());
    palette->palVersion = 0x300;
    palette->palNumEntries = static_cast<WORD>(entries);
    for (unsigned i = 0; i < entries; ++i) {
        PALETTEENTRY& e = palette->palPalEntry[i];
        if (count != 0) {
            const auto q = ReadAt<RGBQUAD>(header, sizeof(BITMAPINFOHEADER) + i * sizeof(RGBQUAD));
            e = PALETTEENTRY { q.rgbRed, q.rgbGreen, q.rgbBlue, 0 };
        } else {
            // Eight reds by eight greens by four blues. Entry 77 gives red 32 * 5 = 160, green 32
            // * 1 = 32 and blue 64 * 1 = 64.
            e = PALETTEENTRY { static_cast<BYTE>(32 * (i % 8)), static_cast<BYTE>(32 * ((i / 8) % 8)),
                static_cast<BYTE>(64 * (i / 64)), 0 };
        }
    }
    // More than 256 entries make no palette.
    return CreatePalette(palette);
}

// Returns 0 for a DIB it cannot use. The caller passes its own lock on the block, which may be
// given up on the way, so pointers into the block must not be used after the call. With taken set,
// the new bitmap owns the block and the caller must not free it.
HBITMAP TUlvoTwain::ConvertDib(HGLOBAL block, LockedBlock& locked, bool& taken)
{
    taken = false;
    const std::uint8_t* dib = locked.Bytes();
    const std::size_t size = locked.Size();
    if (size < sizeof(DWORD))
        return 0;
    const DWORD headerSize = ReadAt<DWORD>(dib, 0);
    const bool core = headerSize == sizeof(BITMAPCOREHEADER);
    // The header must lie wholly inside the block before its fields are read; longer headers pass,
    // as their first fields are those of BITMAPINFOHEADER.
    if (core ? size < sizeof(BITMAPCOREHEADER) : headerSize < sizeof(BITMAPINFOHEADER) || size < headerSize)
        return 0;

    long long width = 0, height = 0;
    unsigned bits = 0;
    if (core) {
        const auto h = ReadAt<BITMAPCOREHEADER>(dib, 0);
        width = h.bcWidth;
        height = h.bcHeight;
        bits = h.bcBitCount;
    } else {
        const auto h = ReadAt<BITMAPINFOHEADER>(dib, 0);
        if (h.biCompression != BI_RGB)
            return 0;
        width = h.biWidth;
        height = h.biHeight;
        bits = h.biBitCount;
    }
    // A negative height stores the rows top row first.
    const bool topDown = height < 0;
    if (topDown)
        height = -height;
    // Heights are held in 64 bits, so the lowest LONG can be negated above; the result is one more
    // than a LONG holds and is turned away here.
    if (width <= 0 || height <= 0 || height > std::numeric_limits<LONG>::max()
        || !IsDibBitCount(static_cast<int>(bits)))
        return 0;

    // Everything the conversion reads must lie inside the block.
    const TW_UINT16 count = DibColorCount(dib);
    const std::uint64_t entrySize = core ? sizeof(RGBTRIPLE) : sizeof(RGBQUAD);
    const std::uint64_t rowsAt = std::uint64_t { headerSize } + entrySize * count;
    // Rows are padded to four bytes: 10 pixels of 24 bits make 240 bits, (240 + 31) / 32 = 8
    // units, so 32 bytes.
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    const std::uint64_t rowBytes = stride * static_cast<std::uint64_t>(height);
    // The first test keeps the subtraction from wrapping, and subtracting avoids a sum that could
    // overflow.
    if (rowsAt > size || rowBytes > size - rowsAt)
        return 0;
    const std::uint8_t* rows = dib + rowsAt;

    // A monochrome bitmap is filled by SetDIBits, which takes rows bottom-up
    // only; the others keep their order and say it by the sign.
    std::vector<std::uint8_t> bottomUp;
    if (topDown && bits == 1) {
        try {
            bottomUp.resize(static_cast<std::size_t>(rowBytes));
        } catch (const std::bad_alloc&) {
            return 0;
        }
        // Row r comes from the opposite end: with three rows, row 0 is filled from stored row 2.
        for (long long r = 0; r < height; ++r)
            std::memcpy(bottomUp.data() + r * stride, rows + (height - 1 - r) * stride, stride);
        rows = bottomUp.data();
    }
    const bool statedTopDown = topDown && bits != 1;

    // The conversion sees a plain 40-byte header with a full colour table of
    // four-byte entries, whatever header and table the block holds.
    const unsigned tableSize = bits <= 8 ? 1u << bits : 0u;
    std::vector<std::uint8_t> infoBytes(sizeof(BITMAPINFOHEADER) + tableSize * sizeof(RGBQUAD));
    BITMAPINFOHEADER header {};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = static_cast<LONG>(width);
    header.biHeight = static_cast<LONG>(statedTopDown ? -height : height);
    header.biPlanes = 1;
    header.biBitCount = static_cast<WORD>(bits);
    header.biCompression = BI_RGB;
    header.biClrUsed = tableSize;
    std::memcpy(infoBytes.data(), &header, sizeof(header));
    // Entries the block does not supply stay black, and surplus ones are ignored. An 8-bit DIB
    // with 16 colours gets those 16 and 240 zero entries.
    for (unsigned i = 0; i < std::min<unsigned>(count, tableSize); ++i) {
        RGBQUAD q {};
        if (core) {
            const auto t = ReadAt<RGBTRIPLE>(dib, headerSize + i * sizeof(RGBTRIPLE));
            q = RGBQUAD { t.rgbtBlue, t.rgbtGreen, t.rgbtRed, 0 };
        } else {
            q = ReadAt<RGBQUAD>(dib, headerSize + i * sizeof(RGBQUAD));
        }
        std::memcpy(infoBytes.data() + sizeof(BITMAPINFOHEADER) + i * sizeof(RGBQUAD), &q, sizeof(q));
    }
    const auto* info = reinterpret_cast<const BITMAPINFO*>(infoBytes.data());

    WindowDC dc(ParentHandle);
    // The order of these three matters: they are destroyed in reverse, so the selection ends
    // before the palette and the device context it uses.
    GdiObject palette(core ? 0 : CreateDibPalette(dib));
    SelectedPalette selected(dc.Get(), palette.Get(), false);
    if (selected.Selected())
        RealizePalette(dc.Get());
    if (bits == 1) {
        const HBITMAP mono = CreateBitmap(header.biWidth, static_cast<int>(height), 1, 1, nullptr);
        if (mono)
            SetDIBits(dc.Get(), mono, 0, static_cast<UINT>(height), rows, info, DIB_RGB_COLORS);
        return mono;
    }
    // A count of 1 means that the only lock is the caller's, so no one else holds a pointer into
    // memory about to change owner. Rows stored top down and displays of 8 bits or fewer go
    // through the conversion below.
    if (!topDown && GlobalLockCount(block) == 1
        && GetDeviceCaps(dc.Get(), BITSPIXEL) * GetDeviceCaps(dc.Get(), PLANES) > 8) {
        // Its rows are already a bitmap's rows (24-bit), or rows the bitmap
        // keeps until its 24-bit ones are wanted: the bitmap takes them over.
        std::vector<TRGBQuad> table(tableSize);
        if (tableSize != 0)
            std::memcpy(table.data(), infoBytes.data() + sizeof(BITMAPINFOHEADER), tableSize * sizeof(TRGBQuad));
        // GlobalTakeMemory refuses a locked block, so the lock goes first. From here on dib and
        // rows are no longer valid to read; the table and header were copied out beforehand.
        locked.Unlock();
        if (const HBITMAP adopted
            = CreateBitmapFromDibBlock(dc.Get(), block, static_cast<std::size_t>(rowsAt), header.biWidth,
                static_cast<int>(height), static_cast<int>(bits), table)) {
            taken = true;
            return adopted;
        }
        // Not taken after all: converted from the block as it is, if it is.
        LockedBlock again(block);
        // The offsets were checked against the old size, so they hold only if the block is still
        // there with that same size.
        if (!again || again.Size() != size)
            return 0;
        return CreateDIBitmap(dc.Get(), &header, CBM_INIT, again.Bytes() + rowsAt, info, DIB_RGB_COLORS);
    }
    return CreateDIBitmap(dc.Get(), &header, CBM_INIT, rows, info, DIB_RGB_COLORS);
}

// Takes ownership of the DIB, so it is freed on every path, even with no handler set, unless the
// bitmap takes it over. A zero handle reaches the handler as a null bitmap; a DIB that ConvertDib
// refuses still reaches it, as a bitmap given handle 0.
void TUlvoTwain::FireCapture(HGLOBAL dib)
{
    OwnedBlock block = OwnedBlock::Adopt(dib);
    // A copy: the handler may assign a new one while it runs.
    const TOnCapture handler = OnCaptrue;
    if (!handler)
        return;
    if (!dib) {
        handler(this, nullptr);
        return;
    }
    TBitmap bmp;
    bool taken = false;
    {
        // The inner scope ends the lock before the block is released or freed.
        LockedBlock locked(dib);
        if (!locked) {
            ReportError(kLockFailed, false);
            return;
        }
        bmp.SetHandle(ConvertDib(dib, locked, taken));
    }
    // A block the bitmap took over is the bitmap's to free.
    if (taken)
        block.Release();
    // Frees a block that was not taken over now, so its memory is not held while the handler runs.
    block = OwnedBlock();
    handler(this, &bmp);
}
