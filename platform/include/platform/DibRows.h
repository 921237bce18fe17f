#pragma once

#include "platform/Bitmap.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Reading the pixel rows of a device-independent bitmap: 1, 4 and 8 bits per
// pixel through a colour table, 24 bits as blue, green, red. Pure functions,
// shared by the bitmap, its views and the conversion of scanned images.

// The colour of every index a row can hold: the table's entries (at most 256
// are used, as many as the header announces), black past its end. A 1-bit
// row without any table is black on white's terms: 0 black, 1 white.
using DibLookup = std::array<TRGBQuad, 256>;
// One entry of that lookup.
TRGBQuad DibTableColour(const TRGBQuad* table, std::size_t entries, int bitsPerPixel, unsigned index);
DibLookup MakeDibLookup(const TRGBQuad* table, std::size_t entries, int bitsPerPixel);

// True for the depths these routines read.
constexpr bool IsDibBitCount(int bitsPerPixel)
{
    return bitsPerPixel == 1 || bitsPerPixel == 4 || bitsPerPixel == 8 || bitsPerPixel == 24;
}

// The colour-table index of pixel x (1, 4 or 8 bits; the leftmost pixel in
// the high bits of a byte).
inline unsigned DibIndex(const std::uint8_t* row, int x, int bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1:
        return (row[x / 8] >> (7 - x % 8)) & 1u;
    case 4:
        return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0x0Fu;
    default:
        return row[x];
    }
}

// The colour of pixel x at any of the four depths.
inline TRGBQuad DibPixel(const std::uint8_t* row, int x, int bitsPerPixel, const DibLookup& lookup)
{
    if (bitsPerPixel == 24) {
        const std::uint8_t* p = row + 3 * static_cast<std::size_t>(x);
        return TRGBQuad { p[0], p[1], p[2], 0 };
    }
    return lookup[DibIndex(row, x, bitsPerPixel)];
}

// The first `width` pixels of a row as blue, green, red triples.
void UnpackDibRow(
    const std::uint8_t* row, int width, int bitsPerPixel, const DibLookup& lookup, std::uint8_t* bgr);
