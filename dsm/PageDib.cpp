#include "dsm/PageDib.h"

#include "platform/Exceptions.h"
#include "platform/GlobalMemory.h"
#include "platform/ReplacementFile.h"
#include "platform/WinBitmap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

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

namespace {
// Rows read from the spool into one buffer at a time, about this much.
constexpr std::size_t kBatchBytes = 1 << 20;

// All of `pieces` to `fd` from `offset` on, however the kernel splits it.
bool WriteAllAt(int fd, iovec* pieces, std::size_t count, std::uint64_t offset)
{
    while (count > 0) {
        const ssize_t n = pwritev(fd, pieces, static_cast<int>(count), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        offset += static_cast<std::uint64_t>(n);
        std::size_t left = static_cast<std::size_t>(n);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<std::uint8_t*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

// The page's rows into `fd` from `rowsAt` on, bottom row first: a batch of
// rows read from the spool with one call and written with another, the
// batch's rows in reverse order.
bool WriteRowsBottomUp(const Page& page, int fd, std::uint64_t rowsAt)
{
    const std::size_t rowBytes = page.RowBytes();
    const std::size_t height = static_cast<std::size_t>(std::max(page.height, 0));
    if (rowBytes == 0 || height == 0)
        return true;
    const std::size_t perBatch = std::clamp<std::size_t>(kBatchBytes / rowBytes, 1, IOV_MAX);
    // Kept for the thread's next page: fresh memory costs more to touch than
    // the copy it is for.
    thread_local std::vector<std::uint8_t> buffer;
    buffer.resize(perBatch * rowBytes);
    std::vector<iovec> pieces(perBatch);
    for (std::size_t y = 0; y < height;) {
        const std::size_t count = std::min(perBatch, height - y);
        if (!page.rows.Read(static_cast<std::uint64_t>(y) * rowBytes, buffer.data(), count * rowBytes))
            return false;
        for (std::size_t i = 0; i < count; ++i)
            pieces[i] = iovec { buffer.data() + (count - 1 - i) * rowBytes, rowBytes };
        if (!WriteAllAt(
                fd, pieces.data(), count, rowsAt + static_cast<std::uint64_t>(height - y - count) * rowBytes))
            return false;
        y += count;
    }
    return true;
}

// The packed DIB made in a memory file of its own and mapped as the block.
// Fresh anonymous memory comes as huge pages from large free blocks, and
// a hypervisor that takes free memory back has usually taken those: touching
// them then costs about 2 ms a MiB. A memory file's pages are small ones,
// filled by the kernel's copy without a fault for each. 0 when no such file
// can be had.
HGLOBAL MemoryFileDib(const Page& page, const std::vector<std::uint8_t>& header, std::size_t total)
{
    try {
        pixelmemory::CheckAvailable(total);
    } catch (const EOutOfResources&) {
        return 0;
    }
    const int fd = memfd_create("picmerge-page", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    // Sized first: rows the spool lacks stay zeros, and the mapping never
    // reaches past the file's end.
    bool ok = ftruncate(fd, static_cast<off_t>(total)) == 0;
    iovec head { const_cast<std::uint8_t*>(header.data()), header.size() };
    ok = ok && WriteAllAt(fd, &head, 1, 0) && WriteRowsBottomUp(page, fd, header.size());
    pixelmemory::Block memory = ok ? pixelmemory::MapFile(fd, total) : pixelmemory::Block {};
    close(fd);
    return memory ? GlobalAdopt(std::move(memory), total) : 0;
}
} // namespace

HGLOBAL PageToDib(const Page& page)
{
    const std::vector<std::uint8_t> header = DibHeader(page);
    const std::uint64_t total = header.size() + page.ImageBytes();
    if (total > std::numeric_limits<std::uint32_t>::max())
        return 0;
    if (const HGLOBAL mapped = MemoryFileDib(page, header, static_cast<std::size_t>(total)))
        return mapped;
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
