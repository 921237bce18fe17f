/*
 * Keeps bitmap pixels in memory blocks that copies of a bitmap share until one of them is written
 * to. Allocate and MapFile make the blocks, Free returns them, and a PixelStore holds one behind a
 * shared pointer. Non-const access to a TBitmap's rows passes through Detach first, while const
 * access reads the shared store. Adopted rows of 1, 4 or 8 bits stay packed and are widened to 24
 * bits on demand. TCanvas clips, brings its target to 24 bits and writes through ScanLine. Rows
 * are stored bottom-up.
 */
#include "platform/Bitmap.h"

#include "platform/DibRows.h"
#include "platform/Exceptions.h"
#include "platform/TestSeams.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <utility>

namespace pixelmemory {
namespace {
// Blocks of this size or more are mapped, smaller ones come from calloc. Allocate and Free both
// decide by this constant, so the two tests must stay the same.
constexpr std::size_t kMapThreshold = 2u << 20;
constexpr std::size_t kHugePage = 2u << 20;
// Like kHugePage, this must be a power of two, because Allocate rounds addresses by masking with
// the value less one.
constexpr std::size_t kPage = 4096;
std::atomic<std::size_t> ceiling { 0 };
std::atomic<std::size_t> availableForTesting { 0 };

std::size_t MemAvailable()
{
    if (const std::size_t given = availableForTesting)
        return given;
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    const std::string key = "MemAvailable:";
    while (std::getline(meminfo, line)) {
        // The kernel gives the figure in kB, hence the factor 1024; strtoull skips the blanks
        // before the number.
        if (line.compare(0, key.size(), key) == 0)
            return static_cast<std::size_t>(std::strtoull(line.c_str() + key.size(), nullptr, 10)) * 1024;
    }
    // Without the figure, the largest value makes the caller's test against available memory pass
    // in practice, rather than refuse every large block.
    return std::numeric_limits<std::size_t>::max();
}
} // namespace

void Free::operator()(std::uint8_t* p) const
{
    if (!p)
        return;
    // A file mapping may be smaller than the threshold, so size alone cannot tell it from calloc
    // memory; the mapped flag does. The size held here must be the one the block was made with.
    if (mapped || size >= kMapThreshold)
        munmap(p, size);
    else
        std::free(p);
}

void SetCeiling(std::size_t bytes)
{
    ceiling = bytes;
}

void SetAvailableForTesting(std::size_t bytes)
{
    availableForTesting = bytes;
}

// Throws EOutOfResources when a block of this size should not be taken; it reserves nothing. The
// ceiling applies to any size, the memory test from 2 MiB up, which spares small blocks the
// reading of /proc/meminfo. With 8 GiB available, 4 GiB passes and one byte more is refused.
void CheckAvailable(std::size_t size)
{
    const std::size_t cap = ceiling;
    if (cap != 0 && size > cap)
        throw EOutOfResources();
    // Linux overcommits: a block larger than what is free would be granted and
    // the process killed later, so ask before taking it. Half of what is
    // available at most, so the rest of the desktop keeps room to work.
    if (size >= kMapThreshold && size > MemAvailable() / 2)
        throw EOutOfResources();
}

// Gives zero-filled memory on both paths, as calloc and anonymous mappings do; SetSize relies on
// it for blank pictures. Failure throws, and a size of 0 gives a null block without an error.
Block Allocate(std::size_t size)
{
    CheckAvailable(size);
    if (size == 0)
        return Block(nullptr, Free { 0 });
    if (size < kMapThreshold) {
        auto* p = static_cast<std::uint8_t*>(std::calloc(1, size));
        if (!p)
            throw EOutOfResources();
        return Block(p, Free { size });
    }
    // Mapped with room to start on a 2 MiB boundary, the rest given back, so
    // that the whole block can be huge pages.
    const std::size_t mapped = size + kHugePage;
    // The sum cannot wrap, since CheckAvailable lets through at most half of the largest size.
    // Example for 3 MiB: 5 MiB are mapped at 0x10301000, aligned is 0x10400000 and used is
    // 0x10700000. The 0xFF000 bytes before the block and the 0x101000 bytes from used up to end
    // are then unmapped.
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw EOutOfResources();
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (base + kHugePage - 1) & ~std::uintptr_t { kHugePage - 1 };
    const std::uintptr_t end = base + mapped;
    const std::uintptr_t used = (aligned + size + kPage - 1) & ~std::uintptr_t { kPage - 1 };
    if (aligned > base)
        munmap(p, aligned - base);
    if (end > used)
        munmap(reinterpret_cast<void*>(used), end - used);
    auto* block = reinterpret_cast<std::uint8_t*>(aligned);
    // Only advice: where the kernel has none to give, small pages serve.
    madvise(block, size, MADV_HUGEPAGE);
    return Block(block, Free { size });
}

Block MapFile(int fd, std::size_t size)
{
    if (size == 0)
        return Block(nullptr, Free { 0, true });
    // MAP_PRIVATE keeps writes to these pages out of the file. The mapping outlasts the
    // descriptor, so the caller may close fd afterwards. Unlike Allocate, a failure here gives a
    // null block instead of throwing.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return Block(nullptr, Free { 0, true });
    // The file's pages in place at once, a few calls for all of them, rather
    // than a fault each on first reading. Only advice: a kernel without it
    // maps them when read.
    madvise(p, size, MADV_POPULATE_READ);
    return Block(static_cast<std::uint8_t*>(p), Free { size, true });
}
} // namespace pixelmemory

namespace {
std::atomic<std::uint64_t> widenings { 0 };
} // namespace

// The pixels that one or more bitmaps share, in one of three forms: a block of its own, a block
// made elsewhere with the pixels at an offset, or packed narrow rows with 24-bit rows made later.
// size_ is the byte count of the 24-bit rows in the narrow form too. Stores of the last two forms
// have no memory to read until Fill is called.
class PixelStore {
public:
    explicit PixelStore(std::size_t size)
        : size_(size)
        , block_(pixelmemory::Allocate(size))
    {
    }
    // The pixels of a block made elsewhere, `offset` bytes into it; the block
    // is given later, by Fill.
    PixelStore(std::size_t offset, std::size_t size)
        : size_(size)
        , offset_(offset)
    {
    }
    // The block of the pixels, or of the kept narrow rows.
    void Fill(pixelmemory::Block block)
    {
        if (narrow_)
            narrow_->block = std::move(block);
        else
            block_ = std::move(block);
    }

    // Rows of 1, 4 or 8 bits kept as a DIB block holds them; the 24-bit rows
    // of `size` bytes are made from them when first asked for. The kept rows
    // are never written: a writer gets a store of its own.
    struct Narrow {
        pixelmemory::Block block;
        std::size_t offset = 0;
        std::size_t stride = 0;
        int bits = 8;
        int width = 0;
        int height = 0;
        std::vector<TRGBQuad> table;
    };
    PixelStore(std::unique_ptr<Narrow> narrow, std::size_t size)
        : size_(size)
        , narrow_(std::move(narrow))
    {
    }
    const Narrow* narrow() const { return narrow_.get(); }
    const std::uint8_t* NarrowRow(std::size_t fromBottom) const
    {
        return narrow_->block.get() + narrow_->offset + fromBottom * narrow_->stride;
    }

    std::uint8_t* data()
    {
        // Readers on several threads may ask at once; the rows are made once.
        if (narrow_)
            std::call_once(widened_, [this] {
                // If the allocation throws, call_once leaves the flag unset, so a later call tries
                // again. block_ is assigned only after all rows are made.
                pixelmemory::Block wide = pixelmemory::Allocate(size_);
                WidenInto(wide.get());
                block_ = std::move(wide);
            });
        return block_.get() + offset_;
    }
    std::size_t size() const { return size_; }

    // The 24-bit rows of the kept narrow ones, bottom-up, into `out`
    // (size() bytes, padding left as it is).
    void WidenInto(std::uint8_t* out) const
    {
        ++widenings;
        const Narrow& n = *narrow_;
        const DibLookup lookup = MakeDibLookup(n.table.data(), n.table.size(), n.bits);
        const std::size_t stride = TBitmap::StrideFor(n.width, 24);
        // Both sides are bottom-up, so row r goes to row r and nothing is flipped.
        for (int r = 0; r < n.height; ++r)
            UnpackDibRow(NarrowRow(static_cast<std::size_t>(r)), n.width, n.bits, lookup,
                out + static_cast<std::size_t>(r) * stride);
    }

private:
    std::size_t size_;
    // Stays 0 for a narrow store, whose own offset applies to the packed block and not to the
    // widened one.
    std::size_t offset_ = 0;
    pixelmemory::Block block_;
    std::unique_ptr<Narrow> narrow_;
    std::once_flag widened_;
};

namespace {
std::atomic<std::uint64_t> detaches { 0 };

int BitsFor(TPixelFormat format)
{
    switch (format) {
    case TPixelFormat::pf1bit:
        return 1;
    case TPixelFormat::pf8bit:
        return 8;
    case TPixelFormat::pf24bit:
        return 24;
    }
    // Reached only by a value outside the enumeration.
    return 24;
}
} // namespace

TBitmap::TBitmap() = default;

TBitmap::TBitmap(int width, int height, TPixelFormat format)
    : format_(format)
{
    SetSize(width, height);
}

TBitmap::TBitmap(const TBitmap&) = default;
TBitmap& TBitmap::operator=(const TBitmap&) = default;

TBitmap::TBitmap(TBitmap&& other) noexcept
    : width_(std::exchange(other.width_, 0))
    , height_(std::exchange(other.height_, 0))
    , stride_(std::exchange(other.stride_, 0))
    , format_(other.format_)
    , palette_(std::move(other.palette_))
    , pixels_(std::move(other.pixels_))
{
}

TBitmap& TBitmap::operator=(TBitmap&& other) noexcept
{
    if (this != &other) {
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        stride_ = std::exchange(other.stride_, 0);
        format_ = other.format_;
        palette_ = std::move(other.palette_);
        pixels_ = std::move(other.pixels_);
    }
    return *this;
}

TBitmap::~TBitmap() = default;

int TBitmap::BitsPerPixel() const
{
    return BitsFor(format_);
}

std::size_t TBitmap::StrideFor(int width, int bitsPerPixel)
{
    // Rows are padded to whole 32-bit words. Five pixels of 24 bits are 120 bits, which round up
    // to 4 words or 16 bytes; ten pixels of 1 bit take 4 bytes. The product is 64-bit so that wide
    // rows do not overflow, and a negative width counts as 0.
    const auto bits = static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<unsigned>(bitsPerPixel);
    return static_cast<std::size_t>((bits + 31) / 32 * 4);
}

std::size_t TBitmap::ImageSize() const
{
    return static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_);
}

// Gives the picture new zeroed pixels; the old ones are not carried over. The fields change only
// after the checks and the allocation have succeeded, so a throw leaves the picture as it was.
// With a width or height of 0 there is no store at all.
void TBitmap::SetSize(int width, int height)
{
    if (width < 0 || height < 0)
        throw EInvalidGraphic("Invalid bitmap size");
    const std::size_t stride = StrideFor(width, BitsPerPixel());
    if (stride > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw EOutOfResources();
    const std::size_t rows = static_cast<std::size_t>(height);
    if (rows != 0 && stride > std::numeric_limits<std::size_t>::max() / rows)
        throw EOutOfResources();
    std::shared_ptr<PixelStore> store;
    if (stride != 0 && rows != 0)
        store = std::make_shared<PixelStore>(stride * rows);
    width_ = width;
    height_ = height;
    stride_ = static_cast<int>(stride);
    pixels_ = std::move(store);
}

void TBitmap::SetPixelFormat(TPixelFormat format)
{
    if (format == format_)
        return;
    format_ = format;
    // The pixels are not converted: SetSize replaces them with zeroed ones in the new format.
    // ConvertedTo24 is the call that keeps the picture.
    SetSize(width_, height_);
}

// Makes this picture the sole owner of writable pixels. Pointers taken earlier from Bits or
// ScanLine may refer to the old store afterwards, so take them again after a write call or a copy.
void TBitmap::Detach()
{
    if (pixels_ && pixels_->narrow()) {
        // Kept narrow rows stay as they are for every picture that shares
        // them; this one writes to 24-bit rows of its own.
        auto wide = std::make_shared<PixelStore>(pixels_->size());
        pixels_->WidenInto(wide->data());
        // A narrow store that nobody else shares is widened too, but does not count as a detach.
        if (pixels_.use_count() > 1)
            ++detaches;
        pixels_ = std::move(wide);
        return;
    }
    if (pixels_ && pixels_.use_count() > 1) {
        auto copy = std::make_shared<PixelStore>(pixels_->size());
        std::memcpy(copy->data(), pixels_->data(), pixels_->size());
        pixels_ = std::move(copy);
        ++detaches;
    }
}

// Row 0 is the top of the picture and lies last in memory: with 4 rows of 16 bytes it starts at
// byte 48, and row 3 at byte 0. The row is not checked against the height.
std::uint8_t* TBitmap::ScanLine(int row)
{
    Detach();
    return Bits() + static_cast<std::size_t>(height_ - 1 - row) * static_cast<std::size_t>(stride_);
}

const std::uint8_t* TBitmap::ScanLine(int row) const
{
    return Bits() + static_cast<std::size_t>(height_ - 1 - row) * static_cast<std::size_t>(stride_);
}

std::uint8_t* TBitmap::Bits()
{
    Detach();
    return pixels_ ? pixels_->data() : nullptr;
}

const std::uint8_t* TBitmap::Bits() const
{
    return pixels_ ? pixels_->data() : nullptr;
}

TColor TBitmap::Pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        return clBlack;
    // Reads the rows as they are stored, so asking for single pixels of a narrow picture does not
    // widen all of it.
    const int bits = StoredBitsPerPixel();
    const std::uint8_t* line = StoredLine(y);
    const auto& palette = StoredPalette();
    const TRGBQuad q = bits == 24
        ? TRGBQuad { line[3 * x], line[3 * x + 1], line[3 * x + 2], 0 }
        : DibTableColour(palette.data(), palette.size(), bits, DibIndex(line, x, bits));
    // Red goes in the low byte: stored bytes 0x10, 0x20, 0x30 (blue, green, red) give 0x102030.
    return static_cast<TColor>(q.rgbRed) | (static_cast<TColor>(q.rgbGreen) << 8)
        | (static_cast<TColor>(q.rgbBlue) << 16);
}

TBitmap TBitmap::ConvertedTo24() const
{
    // The copy shares its pixels with this picture, so no bytes are copied until one of the two is
    // written to.
    if (format_ == TPixelFormat::pf24bit)
        return *this;
    TBitmap out(width_, height_, TPixelFormat::pf24bit);
    std::uint8_t* dst = out.Bits();
    const std::uint8_t* src = Bits();
    const int bits = BitsPerPixel();
    const DibLookup lookup = MakeDibLookup(palette_.data(), palette_.size(), bits);
    for (int r = 0; r < height_; ++r)
        UnpackDibRow(src + static_cast<std::size_t>(r) * stride_, width_, bits, lookup,
            dst + static_cast<std::size_t>(r) * out.stride_);
    return out;
}

TBitmap TBitmap::Adopt24(
    int width, int height, std::size_t offset, const std::function<pixelmemory::Block()>& take)
{
    return Adopt(width, height, 24, {}, offset, take);
}

TBitmap TBitmap::AdoptNarrow(int width, int height, int bitsPerPixel, const std::vector<TRGBQuad>& table,
    std::size_t offset, const std::function<pixelmemory::Block()>& take)
{
    // Refused before take is called, so the caller still has its block.
    if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8)
        return TBitmap();
    return Adopt(width, height, bitsPerPixel, table, offset, take);
}

// Builds a picture on memory that take hands over. Bad sizes and a null block give an empty
// picture, while a lack of memory throws. The block must hold all rows from offset on, at the
// stride for bitsPerPixel; that is not checked here.
TBitmap TBitmap::Adopt(int width, int height, int bitsPerPixel, const std::vector<TRGBQuad>& table,
    std::size_t offset, const std::function<pixelmemory::Block()>& take)
{
    TBitmap bitmap;
    if (width <= 0 || height <= 0)
        return bitmap;
    const std::size_t stride = StrideFor(width, 24);
    if (stride > static_cast<std::size_t>(std::numeric_limits<int>::max())
        || stride > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(height))
        return bitmap;
    // The size of the 24-bit rows even when narrow ones are kept: 1000 by 500 pixels of 8 bits
    // occupy 500,000 bytes in the block, but size is 1,500,000.
    const std::size_t size = stride * static_cast<std::size_t>(height);
    // Everything that can fail comes before the block is taken.
    std::shared_ptr<PixelStore> store;
    if (bitsPerPixel == 24) {
        store = std::make_shared<PixelStore>(offset, size);
    } else {
        // The 24-bit rows may be asked for at any time: a picture whose rows
        // the machine could never hold is refused now, as any other would be.
        pixelmemory::CheckAvailable(size);
        auto narrow = std::make_unique<PixelStore::Narrow>();
        narrow->offset = offset;
        narrow->stride = StrideFor(width, bitsPerPixel);
        narrow->bits = bitsPerPixel;
        narrow->width = width;
        narrow->height = height;
        narrow->table = table;
        store = std::make_shared<PixelStore>(std::move(narrow), size);
    }
    // From here on there are only moves and plain assignments, so a block that was taken cannot be
    // lost to an exception.
    pixelmemory::Block block = take();
    if (!block)
        return bitmap;
    store->Fill(std::move(block));
    bitmap.width_ = width;
    bitmap.height_ = height;
    bitmap.stride_ = static_cast<int>(stride);
    // Callers see a 24-bit picture whichever rows are kept; StoredBitsPerPixel, StoredPalette and
    // StoredLine tell what is really held.
    bitmap.format_ = TPixelFormat::pf24bit;
    bitmap.pixels_ = std::move(store);
    return bitmap;
}

int TBitmap::StoredBitsPerPixel() const
{
    return pixels_ && pixels_->narrow() ? pixels_->narrow()->bits : BitsPerPixel();
}

const std::vector<TRGBQuad>& TBitmap::StoredPalette() const
{
    return pixels_ && pixels_->narrow() ? pixels_->narrow()->table : palette_;
}

const std::uint8_t* TBitmap::StoredLine(int row) const
{
    // Narrow rows have their own stride, so they are found through the store and not through
    // stride_, which is that of the 24-bit rows.
    if (pixels_ && pixels_->narrow())
        return pixels_->NarrowRow(static_cast<std::size_t>(height_ - 1 - row));
    return ScanLine(row);
}

bool TBitmap::SharesPixelsWith(const TBitmap& other) const
{
    // Two empty pictures share nothing, although their null pointers are equal.
    return pixels_ && pixels_ == other.pixels_;
}

std::uint64_t TBitmap::DetachCount()
{
    return detaches;
}

std::uint64_t TBitmap::WidenCount()
{
    // A running total for the process; it counts widenings made for readers and those made by
    // Detach.
    return widenings;
}

void TCanvas::FillRect(const TRect& rect, TColor colour)
{
    TBitmap& b = target_;
    // Clamping keeps the loop inside the picture; Right and Bottom are exclusive. A rectangle that
    // lies outside or is reversed ends with nothing to fill.
    const int left = std::clamp(rect.Left, 0, b.Width());
    const int right = std::clamp(rect.Right, 0, b.Width());
    const int top = std::clamp(rect.Top, 0, b.Height());
    const int bottom = std::clamp(rect.Bottom, 0, b.Height());
    if (left >= right || top >= bottom)
        return;
    // The target itself becomes a 24-bit picture here, and remains one.
    if (b.PixelFormat() != TPixelFormat::pf24bit)
        b = b.ConvertedTo24();
    const std::uint8_t blue = (colour >> 16) & 0xFF, green = (colour >> 8) & 0xFF, red = colour & 0xFF;
    for (int y = top; y < bottom; ++y) {
        std::uint8_t* line = b.ScanLine(y) + left * 3;
        const int count = right - left;
        // For a grey all three bytes are equal, so the row can be set in one call.
        if (blue == green && green == red) {
            std::memset(line, red, static_cast<std::size_t>(count) * 3);
            continue;
        }
        for (int x = 0; x < count; ++x) {
            line[3 * x] = blue;
            line[3 * x + 1] = green;
            line[3 * x + 2] = red;
        }
    }
}

void TCanvas::Draw(int x, int y, const TBitmap& source)
{
    TBitmap& b = target_;
    if (source.Empty() || b.Empty())
        return;
    if (b.PixelFormat() != TPixelFormat::pf24bit)
        b = b.ConvertedTo24();
    // Holding a copy keeps the source pixels alive and unchanged when a picture is drawn onto
    // itself: the target's first ScanLine then finds a shared store and moves to its own. Being
    // const, src is read without a detach.
    const TBitmap src = source.ConvertedTo24();
    // Clip in 64-bit so that far-off positions cannot overflow.
    const long long left = std::max<long long>(x, 0);
    const long long top = std::max<long long>(y, 0);
    const long long right = std::min<long long>(static_cast<long long>(x) + src.Width(), b.Width());
    const long long bottom = std::min<long long>(static_cast<long long>(y) + src.Height(), b.Height());
    if (left >= right || top >= bottom)
        return;
    const std::size_t bytes = static_cast<std::size_t>(right - left) * 3;
    for (long long row = top; row < bottom; ++row) {
        // Skips the source columns cut off at the left: with x at -10 left is 0, and copying
        // starts at source column 10.
        const std::uint8_t* s = src.ScanLine(static_cast<int>(row - y)) + (left - x) * 3;
        std::memcpy(b.ScanLine(static_cast<int>(row)) + left * 3, s, bytes);
    }
}
