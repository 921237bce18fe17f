#pragma once

#include "platform/Bitmap.h"
#include "platform/WinBitmap.h"
#include "platform/WinTypes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Packed DIBs built in the test: header, colour table and rows.
struct DibShape {
    DWORD headerSize = 40; // 40, 108, or 12 for the core header
    int width = 4;
    int height = 3;
    int bits = 24;
    DWORD clrUsed = 0; // biClrUsed as written
    bool topDown = false; // rows stored top row first, with a negative biHeight
    std::vector<RGBQUAD> table; // entries written behind the header
    // The pixel at (x, y), y from the top: an index, or 0x00BBGGRR at 24 bits.
    std::function<std::uint32_t(int x, int y)> pixel = [](int, int) { return 0u; };
};

std::vector<std::uint8_t> DibBytes(const DibShape& shape);
// The same in a new global block.
HGLOBAL DibBlock(const DibShape& shape);
HGLOBAL BlockOf(const std::vector<std::uint8_t>& bytes);

// A 24-bit DIB of one colour (0x00BBGGRR).
DibShape SolidShape(int width, int height, TColor colour);

// The colour of a DIB pixel as a TBitmap reports it (0x00BBGGRR).
TColor ShapeColour(const DibShape& shape, int x, int y);

inline RGBQUAD Quad(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    return RGBQUAD { blue, green, red, 0 };
}
