#pragma once

#include "platform/Bitmap.h"
#include "platform/WinBitmap.h"
#include "platform/WinTypes.h"

#include <cstddef>
#include <vector>

// Device contexts, logical palettes and device-dependent bitmaps.
//
// A window's device context stands for the display: its format is what
// GetDeviceCaps reports (the application's screen depth: 24 bits normally,
// 8 bits with a palette on a display of 8 bits or fewer). Palettes and
// bitmaps are objects in one process-wide table, deleted with DeleteObject;
// a bitmap handle becomes a TBitmap through TBitmap::SetHandle, which owns
// the image from then on. Bad handles fail safely (0, never a crash).
// Functions that take pointers trust them, like their originals: callers
// check block sizes before they pass rows and headers in.

constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD CBM_INIT = 0x04;
constexpr int BITSPIXEL = 12;
constexpr int PLANES = 14;
constexpr UINT GDI_ERROR = 0xFFFFFFFFu;

// 0 for a window handle that is not alive; window 0 is the screen.
HDC GetDC(HWND window);
// 1 when `dc` was the window's and is now released.
int ReleaseDC(HWND window, HDC dc);
int GetDeviceCaps(HDC dc, int index);

// palNumEntries from 1 to 256 entries; 0 otherwise.
HPALETTE CreatePalette(const LOGPALETTE* palette);
// The palette selected before, or 0 for a bad context or palette.
HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL forceBackground);
// The number of entries of the selected palette; GDI_ERROR for a bad context.
UINT RealizePalette(HDC dc);
// Palettes and bitmaps. False for a bad handle or the stock palette.
BOOL DeleteObject(HGDIOBJ object);

// Planes 1 and 1, 8 or 24 bits per pixel; `bits` (or null) holds the rows
// top-down, each padded to 2 bytes. A 1-bit bitmap is black (0) and white (1).
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitCount, const void* bits);
// Writes DIB rows `start` to `start + lines - 1` (counted from the bottom)
// into the bitmap, each colour mapped to the bitmap's nearest. The number of
// rows written, 0 on failure.
int SetDIBits(
    HDC dc, HBITMAP bitmap, UINT start, UINT lines, const void* bits, const BITMAPINFO* info, UINT usage);
// A bitmap of the display's format from a DIB of 1, 4, 8 or 24 bits
// (BI_RGB); on an 8-bit display each pixel takes the nearest colour of the
// context's selected palette. 0 when it cannot be made.
HBITMAP CreateDIBitmap(
    HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits, const BITMAPINFO* info, UINT usage);

// A 24-bit bitmap that takes over the memory of an unlocked global block
// whose bytes from `rowsAt` on are the bottom-up rows of a DIB of
// `width` x `height`: nothing is copied, and the block is gone (as if freed)
// once it has been taken. Rows of 1, 4 or 8 bits read their colours from
// `table` (black past its end, as CreateDIBitmap reads them) and are made
// 24-bit only when someone asks for those rows (TBitmap::AdoptNarrow). 0,
// with the block left as it was, on a display of 8 bits or fewer (its bitmaps
// are of the display's format), for a bad context, another bit count, or a
// block that is locked or too small.
HBITMAP CreateBitmapFromDibBlock(HDC dc, HGLOBAL block, std::size_t rowsAt, int width, int height,
    int bitsPerPixel = 24, const std::vector<TRGBQuad>& table = {});

// Live device contexts and objects (palettes and bitmaps not yet deleted),
// to find what nobody released.
std::size_t DeviceContextCount();
std::size_t GdiObjectCount();

// A window's device context, released when the guard goes.
class WindowDC {
public:
    explicit WindowDC(HWND window)
        : window_(window)
        , dc_(GetDC(window))
    {
    }
    ~WindowDC()
    {
        if (dc_)
            ReleaseDC(window_, dc_);
    }
    WindowDC(const WindowDC&) = delete;
    WindowDC& operator=(const WindowDC&) = delete;
    HDC Get() const { return dc_; }

private:
    HWND window_;
    HDC dc_;
};

// A palette or bitmap deleted when the guard goes.
class GdiObject {
public:
    explicit GdiObject(HGDIOBJ object = 0)
        : object_(object)
    {
    }
    ~GdiObject()
    {
        if (object_)
            DeleteObject(object_);
    }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    HGDIOBJ Get() const { return object_; }

private:
    HGDIOBJ object_;
};

// A palette selected into a context as long as the guard lives; the one it
// replaced is selected back afterwards.
class SelectedPalette {
public:
    SelectedPalette(HDC dc, HPALETTE palette, BOOL forceBackground)
        : dc_(dc)
        , previous_(dc && palette ? SelectPalette(dc, palette, forceBackground) : 0)
    {
    }
    ~SelectedPalette()
    {
        if (previous_)
            SelectPalette(dc_, previous_, false);
    }
    SelectedPalette(const SelectedPalette&) = delete;
    SelectedPalette& operator=(const SelectedPalette&) = delete;
    bool Selected() const { return previous_ != 0; }

private:
    HDC dc_;
    HPALETTE previous_;
};
