#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dsm {

// The DIBs a page becomes: black and white (1 bit, 1 is black, like SANE's
// line art), 256 greys, or 24-bit colour.
enum class DibKind { Bw1, Gray8, Rgb24 };

// Bytes in one DIB row of `width` pixels, padded to four.
std::size_t DibRowBytes(DibKind kind, int width);
int DibBitCount(DibKind kind);

// The largest page the worker makes, and the source takes from it: beyond
// these a page could not become a DIB (its size is a 32-bit field).
constexpr int kMaxPixelsPerLine = 1 << 18;
constexpr std::uint64_t kMaxImageBytes = std::numeric_limits<std::int32_t>::max() - (1 << 16);

// A file of DIB rows, top row first, that exists only as long as it is
// open: it is unlinked the moment it is made, so nothing is ever left on
// disk, whatever ends the process.
class SpoolFile {
public:
    // In `folder`; none when no file can be made there.
    static std::optional<SpoolFile> Create(const std::string& folder);
    // One made elsewhere and handed over by its descriptor, which it now owns.
    static SpoolFile Adopt(int fd);
    SpoolFile(SpoolFile&& other) noexcept;
    SpoolFile& operator=(SpoolFile&& other) noexcept;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile();

    bool Write(std::uint64_t offset, const void* data, std::size_t bytes);
    bool Read(std::uint64_t offset, void* data, std::size_t bytes) const;
    // Rows `first` to `first + count - 1` of `rowBytes` each, read with few
    // calls, row first + i into rows[i]. What the file lacks reads as zeros.
    bool ReadRows(
        std::uint64_t first, std::size_t count, std::size_t rowBytes, std::uint8_t* const* rows) const;
    // Lets go of the file now rather than at destruction.
    void Close();
    int Descriptor() const { return fd_; }

private:
    explicit SpoolFile(int fd)
        : fd_(fd)
    {
    }
    int fd_ = -1;
};

// A page's DIB made ahead of its transfer by whoever takes the page (the
// TWAIN source); freed with the page unless taken.
class PreparedDib {
public:
    virtual ~PreparedDib() = default;
    // The block's handle, the caller's from then on; 0 once taken.
    virtual std::uint32_t Take() = 0;
};

// One scanned page, spooled.
struct Page {
    SpoolFile rows;
    DibKind kind = DibKind::Gray8;
    int width = 0;
    int height = 0;
    double xDpi = 0;
    double yDpi = 0;
    // The page's DIB, when its taker made it ahead of its transfer; the
    // spool file is then closed.
    std::unique_ptr<PreparedDib> dib {};

    std::size_t RowBytes() const { return DibRowBytes(kind, width); }
    std::uint64_t ImageBytes() const { return static_cast<std::uint64_t>(RowBytes()) * height; }
    // Row y (0 is the top) as the DIB stores it: blue first.
    bool ReadRow(int y, std::uint8_t* row) const
    {
        return rows.Read(std::uint64_t(y) * RowBytes(), row, RowBytes());
    }
};

} // namespace dsm
