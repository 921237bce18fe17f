#pragma once

#include "FrameConversion.h"
#include "platform/WinBitmap.h"
#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dsm {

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
    int Descriptor() const { return fd_; }

private:
    explicit SpoolFile(int fd)
        : fd_(fd)
    {
    }
    int fd_ = -1;
};

// A page's DIB made ahead of its transfer; freed with the page unless taken.
class PreparedDib {
public:
    virtual ~PreparedDib() = default;
    // The block, the caller's from then on; 0 once taken.
    virtual HGLOBAL Take() = 0;
};

// One scanned page, spooled.
struct Page {
    SpoolFile rows;
    DibKind kind = DibKind::Gray8;
    int width = 0;
    int height = 0;
    double xDpi = 0;
    double yDpi = 0;
    // The page's DIB (PageToDib), when it was made ahead of its transfer.
    std::unique_ptr<PreparedDib> dib {};

    std::size_t RowBytes() const { return DibRowBytes(kind, width); }
    std::uint64_t ImageBytes() const { return static_cast<std::uint64_t>(RowBytes()) * height; }
    std::uint32_t ColourCount() const;
    // Header and colour table of the page's DIB, as one packed block.
    std::vector<std::uint8_t> DibHeader() const;
    // Row y (0 is the top) as the DIB stores it: blue first.
    bool ReadRow(int y, std::uint8_t* row) const
    {
        return rows.Read(std::uint64_t(y) * RowBytes(), row, RowBytes());
    }
};

// The whole page as a packed DIB (bottom row first) in a new global block,
// read from the spool many rows at a time, each straight into its place; 0
// when the block cannot be had or the spool cannot be read.
HGLOBAL PageToDib(const Page& page);

// PageToDib's block, held until taken; none for a page of more than
// kMostPreparedBytes, or when the block cannot be had.
constexpr std::uint64_t kMostPreparedBytes = std::uint64_t { 256 } << 20;
std::unique_ptr<PreparedDib> PrepareDib(const Page& page);

// Writes the page as a Windows bitmap file; false when the file cannot be
// written; then whatever was at `path` stays. A symbolic link at `path` is
// replaced, never followed.
bool WritePageAsBmp(const Page& page, const std::string& path);

// Pels per metre for a resolution in dots per inch; 0 when it is none, and
// the largest there is for one beyond that.
std::int32_t PelsPerMeter(double dpi);

} // namespace dsm
