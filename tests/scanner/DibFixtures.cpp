#include "DibFixtures.h"

#include "platform/GlobalMemory.h"

#include <cstring>

std::vector<std::uint8_t> DibBytes(const DibSpec& spec)
{
    const bool core = spec.headerSize == sizeof(BITMAPCOREHEADER);
    const std::size_t entry = core ? 3 : 4;
    const std::size_t stride = TBitmap::StrideFor(spec.width, spec.bits);
    const std::size_t rowsAt = spec.headerSize + entry * spec.table.size();
    std::vector<std::uint8_t> bytes(rowsAt + stride * static_cast<std::size_t>(spec.height));
    if (core) {
        BITMAPCOREHEADER h { 12, static_cast<WORD>(spec.width), static_cast<WORD>(spec.height), 1,
            static_cast<WORD>(spec.bits) };
        std::memcpy(bytes.data(), &h, sizeof(h));
    } else {
        BITMAPINFOHEADER h {};
        h.biSize = spec.headerSize;
        h.biWidth = spec.width;
        h.biHeight = spec.height;
        h.biPlanes = 1;
        h.biBitCount = static_cast<WORD>(spec.bits);
        h.biClrUsed = spec.clrUsed;
        std::memcpy(bytes.data(), &h, sizeof(h));
    }
    for (std::size_t i = 0; i < spec.table.size(); ++i) {
        const RGBQUAD& q = spec.table[i];
        const std::uint8_t raw[4] = { q.rgbBlue, q.rgbGreen, q.rgbRed, 0 };
        std::memcpy(bytes.data() + spec.headerSize + i * entry, raw, entry);
    }
    for (int y = 0; y < spec.height; ++y) {
        std::uint8_t* row = bytes.data() + rowsAt + static_cast<std::size_t>(spec.height - 1 - y) * stride;
        for (int x = 0; x < spec.width; ++x) {
            const std::uint32_t v = spec.pixel(x, y);
            switch (spec.bits) {
            case 1:
                if (v & 1)
                    row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                break;
            case 4:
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

HGLOBAL BlockOf(const std::vector<std::uint8_t>& bytes)
{
    const HGLOBAL block = GlobalAlloc(GHND, bytes.size());
    if (void* p = GlobalLock(block)) {
        std::memcpy(p, bytes.data(), bytes.size());
        GlobalUnlock(block);
    }
    return block;
}

HGLOBAL DibBlock(const DibSpec& spec)
{
    return BlockOf(DibBytes(spec));
}

TColor SpecColour(const DibSpec& spec, int x, int y)
{
    const std::uint32_t v = spec.pixel(x, y);
    if (spec.bits == 24)
        return v;
    if (v >= spec.table.size())
        return clBlack;
    const RGBQUAD& q = spec.table[v];
    return TColor { q.rgbRed } | (TColor { q.rgbGreen } << 8) | (TColor { q.rgbBlue } << 16);
}
