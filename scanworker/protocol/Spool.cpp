/*
 * Keeps a page's rows in a file without a name and works out how long a DIB row is. Create or
 * Adopt gives a SpoolFile sole ownership of a descriptor; a move hands it on and leaves -1 behind,
 * and Close or destruction gives it up. Reads and writes carry their own offsets, so they neither
 * use nor move the file position. Both kinds of read fill with zeros what lies past the end of the
 * file.
 */
#include "scanworker/Page.h"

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

int DibBitCount(DibKind kind)
{
    switch (kind) {
    case DibKind::Bw1:
        return 1;
    case DibKind::Gray8:
        return 8;
    default:
        return 24;
    }
}

std::size_t DibRowBytes(DibKind kind, int width)
{
    const std::size_t bits = static_cast<std::size_t>(width) * DibBitCount(kind);
    // Rounds up to whole 32-bit words: 10 pixels of Rgb24 are 240 bits, (240 + 31) / 32 gives 8
    // words, so 32 bytes.
    return (bits + 31) / 32 * 4;
}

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
    // mkostemp has written the real name over the X's in `name`, so this removes the file just
    // made while the descriptor keeps its contents alive.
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
    // Without this check a self-assignment would close the very descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SpoolFile::~SpoolFile()
{
    Close();
}

void SpoolFile::Close()
{
    if (fd_ >= 0)
        close(std::exchange(fd_, -1));
}

bool SpoolFile::Write(std::uint64_t offset, const void* data, std::size_t bytes)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t n = pwrite(fd_, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since retrying without progress could loop forever; a short
        // write just goes round again for the rest.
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
    // Also keeps the divisions by `rowBytes` below from dividing by zero.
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
            // Only the first row of a call can be half read, where the last call stopped.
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
        // With rows of 100 bytes, 30 already read and 250 more arriving, `got` is 280: two rows
        // are done and 80 bytes of the next are in.
        const std::size_t got = partial + static_cast<std::size_t>(n);
        done += got / rowBytes;
        partial = got % rowBytes;
    }
    return true;
}

} // namespace dsm
