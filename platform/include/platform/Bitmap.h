#pragma once

#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

enum class TPixelFormat : std::uint8_t { pf1bit, pf8bit, pf24bit };

// Colour as the toolkit spells it: 0x00BBGGRR.
using TColor = std::uint32_t;
constexpr TColor clWhite = 0x00FFFFFF;
constexpr TColor clBlack = 0x00000000;

// One colour-table entry, laid out as in a device-independent bitmap.
struct TRGBQuad {
    std::uint8_t rgbBlue = 0;
    std::uint8_t rgbGreen = 0;
    std::uint8_t rgbRed = 0;
    std::uint8_t rgbReserved = 0;
    friend bool operator==(const TRGBQuad&, const TRGBQuad&) = default;
};
static_assert(sizeof(TRGBQuad) == 4);

struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// Pixel memory. Large blocks come straight from the kernel, aligned to 2 MiB
// and marked for huge pages: touching fresh memory 4 KiB at a time costs
// more than the copy it is for (measured here: 16 MiB first touched in
// 39 ms with small pages, 5.5 ms with huge ones, no compaction stall seen).
// Where a hypervisor takes back memory that stayed free for a while (free
// page reporting), huge pages come from what it took and cost about 30 ms
// a 16 MiB on first touch all the same; a page a file's contents are copied
// into by the kernel does not (MapFile).
// Raises EOutOfResources when the block would not fit in the memory still
// available.
namespace pixelmemory {
struct Free {
    std::size_t size = 0;
    // A mapping of its own, whatever its size.
    bool mapped = false;
    void operator()(std::uint8_t* p) const;
};
using Block = std::unique_ptr<std::uint8_t[], Free>;
Block Allocate(std::size_t size);
// The first `size` bytes of the file `fd`, mapped privately: pages written
// become the process's own, the file is never changed. Only for a file
// nobody else holds: one that shrank would kill the process reading it.
// Null when it cannot be mapped; the descriptor may be closed after.
Block MapFile(int fd, std::size_t size);
// Raises EOutOfResources when `size` bytes cannot be had, or would take more
// than half of the memory the machine has available.
void CheckAvailable(std::size_t size);
} // namespace pixelmemory

class PixelStore;
class TBitmap;

// Drawing onto a bitmap: plain copies and fills, never blended.
class TCanvas {
public:
    explicit TCanvas(TBitmap& target)
        : target_(target)
    {
    }
    void FillRect(const TRect& rect, TColor colour);
    // Puts `source` with its top-left corner at (x, y), at its own size,
    // clipped to the target; its pixels replace those below.
    void Draw(int x, int y, const TBitmap& source);

private:
    TBitmap& target_;
};

// A picture of 1, 8 (with palette) or 24 bits per pixel (blue, green, red).
// Rows are stored bottom-up, each padded to a multiple of 4 bytes, as in a
// device-independent bitmap. Copies share their pixels until one of them is
// written to (copy on write), so copying a picture of any size is cheap.
class TBitmap {
public:
    TBitmap();
    TBitmap(int width, int height, TPixelFormat format = TPixelFormat::pf24bit);
    TBitmap(const TBitmap&);
    TBitmap& operator=(const TBitmap&);
    TBitmap(TBitmap&&) noexcept;
    TBitmap& operator=(TBitmap&&) noexcept;
    ~TBitmap();

    int Width() const { return width_; }
    int Height() const { return height_; }
    TPixelFormat PixelFormat() const { return format_; }
    bool Empty() const { return width_ == 0 || height_ == 0; }
    int BitsPerPixel() const;

    // Each resize or format change makes new pixels, all zero; raises
    // EOutOfResources when the machine cannot hold them.
    void SetSize(int width, int height);
    void SetWidth(int width) { SetSize(width, height_); }
    void SetHeight(int height) { SetSize(width_, height); }
    void SetPixelFormat(TPixelFormat format);

    // Makes this bitmap a copy of `source` that shares its pixels.
    void Assign(const TBitmap& source) { *this = source; }
    void Clear() { *this = TBitmap(); }

    static std::size_t StrideFor(int width, int bitsPerPixel);
    int Stride() const { return stride_; }
    std::size_t ImageSize() const;

    // Row `row` counted from the top. The writable form detaches shared pixels.
    std::uint8_t* ScanLine(int row);
    const std::uint8_t* ScanLine(int row) const;
    // The stored rows from the bottom one up, as a DIB holds them.
    std::uint8_t* Bits();
    const std::uint8_t* Bits() const;

    const std::vector<TRGBQuad>& Palette() const { return palette_; }
    void SetPalette(std::vector<TRGBQuad> palette) { palette_ = std::move(palette); }

    // The colour of one pixel as 0x00BBGGRR, whatever the format.
    TColor Pixel(int x, int y) const;

    // A 24-bit picture with the same colours; shares pixels when already 24-bit.
    TBitmap ConvertedTo24() const;

    TCanvas Canvas() { return TCanvas(*this); }

    // A 24-bit picture whose pixels are the block `take` gives (at least
    // `offset` and the picture's bytes), its rows bottom-up from `offset`
    // bytes in, as a DIB's: nothing is copied, and
    // the block is freed with the last picture that shares it. Empty when
    // `take` gives no block (it is called once the picture can no longer
    // fail to be made).
    static TBitmap Adopt24(
        int width, int height, std::size_t offset, const std::function<pixelmemory::Block()>& take);
    // The same for a DIB of 1, 4 or 8 bits a pixel whose colours are `table`
    // (black past its end): the picture is 24-bit, but it keeps the block's
    // narrow rows and makes its 24-bit rows only when they are first asked
    // for, so that a large grey page costs nothing to take in. Readers that
    // understand any depth (painting, joining) read the kept rows through
    // StoredLine and never make the wide ones. Raises EOutOfResources, the
    // block not taken, when the 24-bit rows could not be held.
    static TBitmap AdoptNarrow(int width, int height, int bitsPerPixel, const std::vector<TRGBQuad>& table,
        std::size_t offset, const std::function<pixelmemory::Block()>& take);

    // The rows as they are kept: those of BitsPerPixel() and Palette(), or a
    // taken-over block's narrow rows with their own depth and colours. Row
    // `row` counted from the top; nothing is converted.
    int StoredBitsPerPixel() const;
    const std::vector<TRGBQuad>& StoredPalette() const;
    const std::uint8_t* StoredLine(int row) const;

    // Takes over the image of a bitmap handle (CreateBitmap, CreateDIBitmap):
    // the handle is this object's from then on and is not deleted apart;
    // 0 or a bad handle leaves the bitmap empty.
    void SetHandle(HBITMAP handle);

    bool SharesPixelsWith(const TBitmap& other) const;
    // How many times pixels were duplicated by copy on write, process-wide.
    static std::uint64_t DetachCount();
    // How many times kept narrow rows were made 24-bit, process-wide.
    static std::uint64_t WidenCount();

private:
    void Detach();
    static TBitmap Adopt(int width, int height, int bitsPerPixel, const std::vector<TRGBQuad>& table,
        std::size_t offset, const std::function<pixelmemory::Block()>& take);

    int width_ = 0;
    int height_ = 0;
    int stride_ = 0;
    TPixelFormat format_ = TPixelFormat::pf24bit;
    std::vector<TRGBQuad> palette_;
    std::shared_ptr<PixelStore> pixels_;
};
