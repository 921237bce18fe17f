/*
 * Makes a page into a packed DIB in global memory or into a BMP file. Both take the header from
 * the page, refuse a total beyond 32 bits and turn the rows over, since the page is read top row
 * first and a DIB is stored bottom row first.
 */
#include "Page.h"

#include "platform/Exceptions.h"
#include "platform/GlobalMemory.h"
#include "platform/ReplacementFile.h"

#include <cstring>
#include <limits>

namespace dsm {

// Returns the block unlocked, or 0 on any failure, with nothing left allocated.
HGLOBAL PageToDib(const Page& page)
{
    const std::vector<std::uint8_t> header = page.DibHeader();
    const std::uint64_t total = header.size() + page.ImageBytes();
    if (total > std::numeric_limits<std::uint32_t>::max())
        return 0;
    const HGLOBAL block = GlobalAlloc(GHND, static_cast<std::size_t>(total));
    if (!block)
        return 0;
    auto* base = static_cast<std::uint8_t*>(GlobalLock(block));
    if (!base) {
        GlobalFree(block);
        return 0;
    }
    std::memcpy(base, header.data(), header.size());
    std::uint8_t* pixels = base + header.size();
    const std::size_t rowBytes = page.RowBytes();
    bool ok = true;
    // With a height of 3, row 0 lands in slot 2 and row 2 in slot 0. The first failed read ends
    // the loop.
    for (int y = 0; y < page.height && ok; ++y)
        ok = page.ReadRow(y, pixels + std::size_t(page.height - 1 - y) * rowBytes);
    GlobalUnlock(block);
    if (!ok) {
        GlobalFree(block);
        return 0;
    }
    return block;
}

bool WritePageAsBmp(const Page& page, const std::string& path)
{
    const std::vector<std::uint8_t> header = page.DibHeader();
    const std::uint64_t total = sizeof(BITMAPFILEHEADER) + header.size() + page.ImageBytes();
    if (total > std::numeric_limits<std::uint32_t>::max())
        return false;
    BITMAPFILEHEADER file {};
    file.bfType = 0x4D42; // "BM"
    file.bfSize = static_cast<std::uint32_t>(total);
    // Pixels follow both headers and the colour table: with a 40-byte info header and 256 colours,
    // at 14 + 40 + 1024 = 1078.
    file.bfOffBits = static_cast<std::uint32_t>(sizeof(BITMAPFILEHEADER) + header.size());
    try {
        // Whatever fails, no half a picture is left under the name; and the
        // name is the application's to give, so a link placed there is
        // replaced rather than written through.
        ReplacementFile out(path, ReplacementFile::Link::Replace);
        bool ok = out.Write(reinterpret_cast<const std::uint8_t*>(&file), sizeof(file))
            && out.Write(header.data(), header.size());
        std::vector<std::uint8_t> row(page.RowBytes());
        // Going from the last row up lets the file be written straight through with a single row
        // in memory.
        for (int y = page.height - 1; y >= 0 && ok; --y)
            ok = page.ReadRow(y, row.data()) && out.Write(row.data(), row.size());
        if (!ok)
            return false;
        // Reached only when every write succeeded; an earlier return drops the file uncommitted.
        out.Commit();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

} // namespace dsm
