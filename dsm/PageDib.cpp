#include "dsm/PageDib.h"

#include "platform/Exceptions.h"
#include "platform/GlobalMemory.h"
#include "platform/ReplacementFile.h"
#include "platform/WinBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace dsm {

std::int32_t PelsPerMeter(double dpi)
{
    const double pels = dpi * 100.0 / 2.54;
    if (!(pels > 0))
        return 0;
    constexpr double kMost = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::lround(std::min(pels, kMost)));
}

std::uint32_t DibColourCount(const Page& page)
{
    switch (page.kind) {
    case DibKind::Bw1:
        return 2;
    case DibKind::Gray8:
        return 256;
    default:
        return 0;
    }
}

std::vector<std::uint8_t> DibHeader(const Page& page)
{
    const std::uint32_t colours = DibColourCount(page);
    std::vector<std::uint8_t> header(sizeof(BITMAPINFOHEADER) + 4 * colours);
    BITMAPINFOHEADER info {};
    info.biSize = sizeof(BITMAPINFOHEADER);
    info.biWidth = page.width;
    info.biHeight = page.height;
    info.biPlanes = 1;
    info.biBitCount = static_cast<std::uint16_t>(DibBitCount(page.kind));
    info.biCompression = BI_RGB;
    info.biSizeImage = static_cast<std::uint32_t>(page.ImageBytes());
    info.biXPelsPerMeter = PelsPerMeter(page.xDpi);
    info.biYPelsPerMeter = PelsPerMeter(page.yDpi);
    info.biClrUsed = colours;
    std::memcpy(header.data(), &info, sizeof(info));
    std::uint8_t* table = header.data() + sizeof(info);
    if (page.kind == DibKind::Bw1) {
        // Index 0 white, 1 black: the device's own sense of line art.
        std::memset(table, 255, 3);
        std::memset(table + 4, 0, 3);
    } else {
        for (std::uint32_t i = 0; i < colours; ++i)
            std::memset(table + 4 * i, static_cast<int>(i), 3);
    }
    return header;
}

HGLOBAL PageToDib(const Page& page)
{
    const std::vector<std::uint8_t> header = DibHeader(page);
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
    // Spooled top row first, stored bottom row first.
    std::vector<std::uint8_t*> places(static_cast<std::size_t>(std::max(page.height, 0)));
    for (std::size_t y = 0; y < places.size(); ++y)
        places[y] = pixels + (places.size() - 1 - y) * rowBytes;
    const bool ok = page.rows.ReadRows(0, places.size(), rowBytes, places.data());
    GlobalUnlock(block);
    if (!ok) {
        GlobalFree(block);
        return 0;
    }
    return block;
}

namespace {
class PreparedBlock : public PreparedDib {
public:
    explicit PreparedBlock(HGLOBAL block)
        : block_(OwnedBlock::Adopt(block))
    {
    }
    HGLOBAL Take() override { return block_.Release(); }

private:
    OwnedBlock block_;
};
} // namespace

std::unique_ptr<PreparedDib> PrepareDib(const Page& page)
{
    // A page beyond this is made when it is asked for, as before: made ahead
    // it would hold the batch's end for seconds, and that much memory before
    // anyone wants it.
    if (page.ImageBytes() > kMostPreparedBytes)
        return nullptr;
    const HGLOBAL block = PageToDib(page);
    if (!block)
        return nullptr;
    return std::make_unique<PreparedBlock>(block);
}

bool WritePageAsBmp(const Page& page, const std::string& path)
{
    const std::vector<std::uint8_t> header = DibHeader(page);
    const std::uint64_t total = sizeof(BITMAPFILEHEADER) + header.size() + page.ImageBytes();
    if (total > std::numeric_limits<std::uint32_t>::max())
        return false;
    BITMAPFILEHEADER file {};
    file.bfType = 0x4D42; // "BM"
    file.bfSize = static_cast<std::uint32_t>(total);
    file.bfOffBits = static_cast<std::uint32_t>(sizeof(BITMAPFILEHEADER) + header.size());
    try {
        // Whatever fails, no half a picture is left under the name; and the
        // name is the application's to give, so a link placed there is
        // replaced rather than written through.
        ReplacementFile out(path, ReplacementFile::Link::Replace);
        bool ok = out.Write(reinterpret_cast<const std::uint8_t*>(&file), sizeof(file))
            && out.Write(header.data(), header.size());
        std::vector<std::uint8_t> row(page.RowBytes());
        for (int y = page.height - 1; y >= 0 && ok; --y)
            ok = page.ReadRow(y, row.data()) && out.Write(row.data(), row.size());
        if (!ok)
            return false;
        out.Commit();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

} // namespace dsm
