#include "Page.h"

#include "platform/GlobalMemory.h"
#include "platform/WriteAll.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <utility>

namespace dsm {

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
    const std::uint64_t total = sizeof(BitmapFileHeader) + header.size() + page.ImageBytes();
    if (total > std::numeric_limits<std::uint32_t>::max())
        return false;
    // Written beside the target and renamed over it, so that a failed write
    // leaves no half a picture under the name, and a link placed at the name
    // is replaced rather than followed.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    BitmapFileHeader file {};
    file.bfType = 0x4D42; // "BM"
    file.bfSize = static_cast<std::uint32_t>(total);
    file.bfOffBits = static_cast<std::uint32_t>(sizeof(BitmapFileHeader) + header.size());
    bool ok = WriteAll(fd, reinterpret_cast<const std::uint8_t*>(&file), sizeof(file))
        && WriteAll(fd, header.data(), header.size());
    std::vector<std::uint8_t> row(page.RowBytes());
    for (int y = page.height - 1; y >= 0 && ok; --y)
        ok = page.ReadRow(y, row.data()) && WriteAll(fd, row.data(), row.size());
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

} // namespace dsm
