/*
 * Turns a DibShape into the bytes of a packed DIB, optionally inside a global block, and computes
 * the colour expected at each pixel. DibBytes and ShapeColour both ask the shape's pixel function,
 * so the expected colours do not depend on how the rows were stored.
 */
#include "DibFixtures.h"

#include "platform/GlobalMemory.h"

#include <cstring>

std::vector<std::uint8_t> DibBytes(const DibShape& shape)
{
    const bool core = shape.headerSize == sizeof(BITMAPCOREHEADER);
    // Core header tables hold three bytes an entry, the others four. A 12-byte header with 256
    // entries puts the rows at 12 + 768 = 780.
    const std::size_t entry = core ? 3 : 4;
    const std::size_t stride = TBitmap::StrideFor(shape.width, shape.bits);
    const std::size_t rowsAt = shape.headerSize + entry * shape.table.size();
    // The zero fill matters: the 1-bit and 4-bit cases only OR bits in, and the row padding is
    // never written.
    std::vector<std::uint8_t> bytes(rowsAt + stride * static_cast<std::size_t>(shape.height));
    if (core) {
        BITMAPCOREHEADER h { 12, static_cast<WORD>(shape.width), static_cast<WORD>(shape.height), 1,
            static_cast<WORD>(shape.bits) };
        std::memcpy(bytes.data(), &h, sizeof(h));
    } else {
        // Only the first 40 bytes are filled. A 108-byte header keeps zeros in the rest, and its
        // table starts after all 108.
        BITMAPINFOHEADER h {};
        h.biSize = shape.headerSize;
        h.biWidth = shape.width;
        h.biHeight = shape.topDown ? -shape.height : shape.height;
        h.biPlanes = 1;
        h.biBitCount = static_cast<WORD>(shape.bits);
        h.biClrUsed = shape.clrUsed;
        std::memcpy(bytes.data(), &h, sizeof(h));
    }
    for (std::size_t i = 0; i < shape.table.size(); ++i) {
        const RGBQUAD& q = shape.table[i];
        const std::uint8_t raw[4] = { q.rgbBlue, q.rgbGreen, q.rgbRed, 0 };
        std::memcpy(bytes.data() + shape.headerSize + i * entry, raw, entry);
    }
    for (int y = 0; y < shape.height; ++y) {
        // With six rows stored bottom-up, the top row y = 0 goes to position 5.
        const int stored = shape.topDown ? y : shape.height - 1 - y;
        std::uint8_t* row = bytes.data() + rowsAt + static_cast<std::size_t>(stored) * stride;
        for (int x = 0; x < shape.width; ++x) {
            const std::uint32_t v = shape.pixel(x, y);
            switch (shape.bits) {
            case 1:
                // The leftmost pixel is the highest bit, so x = 9 sets 0x40 in byte 1.
                if (v & 1)
                    row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                break;
            case 4:
                // Even columns take the high half of the byte, odd ones the low half.
                row[x / 2] |= static_cast<std::uint8_t>((v & 0x0F) << (x % 2 ? 0 : 4));
                break;
            case 8:
                row[x] = static_cast<std::uint8_t>(v);
                break;
            default:
                row[3 * x] = static_cast<std::uint8_t>(v >> 16);
                row[3 * x + 1] = static_cast<std::uint8_t>(v >> 8);
                row[3 * x + 2] = static_cast<std::uint8_t>(v);
                break;
            }
        }
    }
    return bytes;
}

// The caller owns the returned block until it passes it to FireCapture. If the lock fails, the
// handle comes back without the bytes.
HGLOBAL BlockOf(const std::vector<std::uint8_t>& bytes)
{
    const HGLOBAL block = GlobalAlloc(GHND, bytes.size());
    if (void* p = GlobalLock(block)) {
        std::memcpy(p, bytes.data(), bytes.size());
        GlobalUnlock(block);
    }
    return block;
}

HGLOBAL DibBlock(const DibShape& shape)
{
    return BlockOf(DibBytes(shape));
}

DibShape SolidShape(int width, int height, TColor colour)
{
    DibShape shape;
    shape.width = width;
    shape.height = height;
    shape.bits = 24;
    shape.pixel = [colour](int, int) { return colour; };
    return shape;
}

TColor ShapeColour(const DibShape& shape, int x, int y)
{
    const std::uint32_t v = shape.pixel(x, y);
    if (shape.bits == 24)
        return v;
    // An index without a table entry counts as black.
    if (v >= shape.table.size())
        return clBlack;
    const RGBQUAD& q = shape.table[v];
    // The entry (15, 246, 70) gives 0x46F60F.
    return TColor { q.rgbRed } | (TColor { q.rgbGreen } << 8) | (TColor { q.rgbBlue } << 16);
}
