/*
 * Turns DIB rows into packed blue, green, red bytes, going through a lookup filled in advance so
 * that the pixel loop needs no check for a short or missing table.
 */
#include "platform/DibRows.h"

#include <algorithm>
#include <cstring>

TRGBQuad DibTableColour(const TRGBQuad* table, std::size_t entries, int bitsPerPixel, unsigned index)
{
    const std::size_t used = table ? std::min<std::size_t>(entries, 256) : 0;
    if (index < used) {
        TRGBQuad entry = table[index];
        entry.rgbReserved = 0;
        return entry;
    }
    // A 1-bit image without a table reads as black and white; an index past a table that is there
    // gives black.
    if (bitsPerPixel == 1 && used == 0 && index == 1)
        return TRGBQuad { 255, 255, 255, 0 };
    return TRGBQuad {};
}

DibLookup MakeDibLookup(const TRGBQuad* table, std::size_t entries, int bitsPerPixel)
{
    DibLookup lookup {};
    for (unsigned i = 0; i < lookup.size(); ++i)
        lookup[i] = DibTableColour(table, entries, bitsPerPixel, i);
    return lookup;
}

void UnpackDibRow(
    const std::uint8_t* row, int width, int bitsPerPixel, const DibLookup& lookup, std::uint8_t* bgr)
{
    if (width <= 0)
        return;
    // Already in output order, so the lookup goes unused.
    if (bitsPerPixel == 24) {
        std::memcpy(bgr, row, 3 * static_cast<std::size_t>(width));
        return;
    }
    for (int x = 0; x < width; ++x) {
        const TRGBQuad& c = lookup[DibIndex(row, x, bitsPerPixel)];
        bgr[0] = c.rgbBlue;
        bgr[1] = c.rgbGreen;
        bgr[2] = c.rgbRed;
        bgr += 3;
    }
}
