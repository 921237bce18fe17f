#include "Page.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace dsm {

std::optional<SpoolFile> SpoolFile::Create(const std::string& folder)
{
    const std::string where = folder.empty() ? std::string("/tmp") : folder;
    // Never given a name where the file system allows it: a process ended
    // between making a named file and unlinking it leaves the file behind.
    const int unnamed = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0)
        return SpoolFile(unnamed);
    std::string name = where + "/ulvo-page-XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    unlink(name.c_str());
    return SpoolFile(fd);
}

SpoolFile SpoolFile::Adopt(int fd)
{
    return SpoolFile(fd);
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
{
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SpoolFile::~SpoolFile()
{
    if (fd_ >= 0)
        close(fd_);
}

bool SpoolFile::Write(std::uint64_t offset, const void* data, std::size_t bytes)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t n = pwrite(fd_, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool SpoolFile::Read(std::uint64_t offset, void* data, std::size_t bytes) const
{
    auto* p = static_cast<std::uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t n = pread(fd_, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            // A row never written (a frame that ended early) reads as zeros.
            std::memset(p, 0, bytes);
            return true;
        }
        p += n;
        bytes -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool SpoolFile::ReadRows(
    std::uint64_t first, std::size_t count, std::size_t rowBytes, std::uint8_t* const* rows) const
{
    if (rowBytes == 0)
        return true;
    // As many rows a call as the kernel takes, up to a few mebibytes.
    const std::size_t perCall
        = std::clamp<std::size_t>((4u << 20) / std::max<std::size_t>(rowBytes, 1), 1, IOV_MAX);
    std::vector<iovec> pieces;
    std::size_t done = 0; // rows read whole
    std::size_t partial = 0; // bytes of row `done` read
    while (done < count) {
        pieces.clear();
        for (std::size_t i = done; i < count && pieces.size() < perCall; ++i) {
            const std::size_t skip = i == done ? partial : 0;
            pieces.push_back(iovec { rows[i] + skip, rowBytes - skip });
        }
        const ssize_t n = preadv(fd_, pieces.data(), static_cast<int>(pieces.size()),
            static_cast<off_t>((first + done) * rowBytes + partial));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            // Rows never written (a frame that ended early) read as zeros.
            std::memset(rows[done] + partial, 0, rowBytes - partial);
            for (std::size_t i = done + 1; i < count; ++i)
                std::memset(rows[i], 0, rowBytes);
            return true;
        }
        const std::size_t got = partial + static_cast<std::size_t>(n);
        done += got / rowBytes;
        partial = got % rowBytes;
    }
    return true;
}

std::int32_t PelsPerMeter(double dpi)
{
    const double pels = dpi * 100.0 / 2.54;
    if (!(pels > 0))
        return 0;
    constexpr double kMost = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::lround(std::min(pels, kMost)));
}

std::uint32_t Page::ColourCount() const
{
    switch (kind) {
    case DibKind::Bw1:
        return 2;
    case DibKind::Gray8:
        return 256;
    default:
        return 0;
    }
}

std::vector<std::uint8_t> Page::DibHeader() const
{
    const std::uint32_t colours = ColourCount();
    std::vector<std::uint8_t> header(sizeof(BITMAPINFOHEADER) + 4 * colours);
    BITMAPINFOHEADER info {};
    info.biSize = sizeof(BITMAPINFOHEADER);
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = static_cast<std::uint16_t>(DibBitCount(kind));
    info.biCompression = BI_RGB;
    info.biSizeImage = static_cast<std::uint32_t>(ImageBytes());
    info.biXPelsPerMeter = PelsPerMeter(xDpi);
    info.biYPelsPerMeter = PelsPerMeter(yDpi);
    info.biClrUsed = colours;
    std::memcpy(header.data(), &info, sizeof(info));
    std::uint8_t* table = header.data() + sizeof(info);
    if (kind == DibKind::Bw1) {
        // Index 0 white, 1 black: the device's own sense of line art.
        std::memset(table, 255, 3);
        std::memset(table + 4, 0, 3);
    } else {
        for (std::uint32_t i = 0; i < colours; ++i)
            std::memset(table + 4 * i, static_cast<int>(i), 3);
    }
    return header;
}

} // namespace dsm
