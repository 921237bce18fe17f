// The default data source's transfers: setting them up, describing the page
// (image information, palette) and handing it over natively, as a file or in
// memory strips.
#include "dsm/DataSource.h"

#include "dsm/PageDib.h"

#include "platform/GlobalMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace dsm {

namespace {
// The strip size to aim for, in bytes; SetupMemXfer rounds it down to whole rows.
constexpr std::size_t kPreferredStrip = 64 * 1024;

// A resolution in TWAIN's fixed point; 0 for none, and the largest there is
// for one beyond that.
TW_FIX32 ToFix32(double value)
{
    // Written as a negated test so that NaN, which is greater than nothing, also becomes 0 and
    // never reaches the integer conversion.
    if (!(value > 0))
        value = 0;
    // Just under 32768, so that scaling it back and adding the half for rounding still fits in 32
    // bits.
    constexpr double kMost = std::numeric_limits<std::int32_t>::max() / 65536.0;
    // 300.5 scales to 19693568, which splits into Whole 300 and Frac 32768, half of 65536.
    const auto scaled = static_cast<std::int32_t>(std::min(value, kMost) * 65536.0 + 0.5);
    TW_FIX32 fix {};
    fix.Whole = static_cast<TW_INT16>(scaled >> 16);
    fix.Frac = static_cast<TW_UINT16>(scaled & 0xFFFF);
    return fix;
}
} // namespace

// The name is made once and kept, so the one SetupFileXfer reports is the one FileXfer writes to.
// An empty result means that no file could be made; nothing is kept then, and the next call tries
// again.
std::string DataSource::DefaultFileName()
{
    if (defaultFileName_.empty()) {
        // A name of our own in the temporary folder, made on the spot, so
        // that no one else's file or link can be waiting under it.
        std::error_code error;
        std::string folder = std::filesystem::temp_directory_path(error).string();
        if (error || folder.empty())
            folder = "/tmp";
        std::string name = folder + "/ulvo-twain-XXXXXX.bmp";
        // The 4 is the length of ".bmp", which must stay behind the six characters that mkostemps
        // fills in. The file it creates is left in place, empty, to hold the name.
        const int fd = mkostemps(name.data(), 4, O_CLOEXEC);
        if (fd < 0)
            return std::string();
        close(fd);
        defaultFileName_ = name;
    }
    return defaultFileName_;
}

TW_UINT16 DataSource::SetupFileXfer(TW_UINT16 msg, pTW_SETUPFILEXFER setup)
{
    if (const auto refused = Refused(InState(Open, XferReady), setup))
        return *refused;
    if (msg == MSG_SET) {
        // A length equal to the field's size means that no ending zero was found.
        const std::size_t length = strnlen(setup->FileName, sizeof(setup->FileName));
        if (length == 0 || length == sizeof(setup->FileName) || setup->Format != TWFF_BMP)
            return Fail(TWCC_BADVALUE);
        fileName_.assign(setup->FileName, length);
        return Succeed();
    }
    // A reset goes on to answer with the default name; only a MSG_GET after a name was set reports
    // that name.
    if (msg == MSG_RESET)
        fileName_.clear();
    const std::string name = msg == MSG_GET && !fileName_.empty() ? fileName_ : DefaultFileName();
    // The name must be shorter than the field, to leave room for the ending zero that the memset
    // below provides.
    if (name.empty() || name.size() >= sizeof(setup->FileName))
        return Fail(TWCC_OPERATIONERROR);
    std::memset(setup->FileName, 0, sizeof(setup->FileName));
    std::memcpy(setup->FileName, name.data(), name.size());
    setup->Format = TWFF_BMP;
    setup->VRefNum = 0;
    return Succeed();
}

TW_UINT16 DataSource::SetupMemXfer(pTW_SETUPMEMXFER setup)
{
    if (const auto refused = Refused(InState(Open, XferReady), setup))
        return *refused;
    // Whole rows in every strip, so a buffer must hold at least one.
    const std::size_t row = pages_.empty() ? 4 : pages_.front().RowBytes();
    // The most whole rows that fit in kPreferredStrip: rows of 7440 bytes give 8 * 7440 = 59520. A
    // row longer than that divides to 0, and the max makes it one row.
    const std::size_t preferred = std::max(row, kPreferredStrip / row * row);
    const std::uint64_t image = pages_.empty() ? preferred : pages_.front().ImageBytes();
    // Never cut to 32 bits: a size that does not fit is the largest there is.
    const auto field = [](std::uint64_t bytes) {
        return static_cast<TW_UINT32>(std::min<std::uint64_t>(bytes, std::numeric_limits<TW_UINT32>::max()));
    };
    setup->MinBufSize = field(row);
    setup->Preferred = field(preferred);
    // A page smaller than the preferred strip would otherwise put the maximum below the preferred
    // size.
    setup->MaxBufSize = field(std::max<std::uint64_t>(preferred, image));
    return Succeed();
}

// Describes the front page of the queue, the same one that the transfers hand over.
TW_UINT16 DataSource::ImageInfo(pTW_IMAGEINFO info)
{
    if (const auto refused = Refused(InState(XferReady, Transferring) && !pages_.empty(), info))
        return *refused;
    const Page& page = pages_.front();
    std::memset(info, 0, sizeof(*info));
    info->XResolution = ToFix32(page.xDpi);
    info->YResolution = ToFix32(page.yDpi);
    info->ImageWidth = page.width;
    info->ImageLength = page.height;
    info->Planar = 0;
    info->Compression = TWCP_NONE;
    // Samples per pixel, bits per sample and pixel type of each kind of page.
    struct Shape {
        TW_INT16 samples;
        TW_INT16 bits;
        TW_INT16 type;
    };
    const Shape shape = page.kind == DibKind::Bw1 ? Shape { 1, 1, TWPT_BW }
        : page.kind == DibKind::Gray8             ? Shape { 1, 8, TWPT_GRAY }
                                                  : Shape { 3, 8, TWPT_RGB };
    info->SamplesPerPixel = shape.samples;
    // Only the samples in use are filled; the memset has left the other entries 0.
    for (int i = 0; i < shape.samples; ++i)
        info->BitsPerSample[i] = shape.bits;
    info->BitsPerPixel = static_cast<TW_INT16>(shape.samples * shape.bits);
    info->PixelType = shape.type;
    return Succeed();
}

TW_UINT16 DataSource::Palette8(pTW_PALETTE8 palette)
{
    if (const auto refused = Refused(InState(Open, XferReady), palette))
        return *refused;
    // While no page is waiting, the answer is the gray palette.
    const DibKind kind = pages_.empty() ? DibKind::Gray8 : pages_.front().kind;
    if (kind == DibKind::Rgb24)
        return Fail(TWCC_BADPROTOCOL);
    std::memset(palette, 0, sizeof(*palette));
    palette->PaletteType = TWPA_GRAY;
    if (kind == DibKind::Bw1) {
        palette->NumColors = 2;
        // Each element is an index and three channels: in a black and white page 0 is white and 1
        // is black.
        palette->Colors[0] = TW_ELEMENT8 { 0, 255, 255, 255 };
        palette->Colors[1] = TW_ELEMENT8 { 1, 0, 0, 0 };
    } else {
        palette->NumColors = 256;
        for (int i = 0; i < 256; ++i) {
            const auto v = static_cast<TW_UINT8>(i);
            palette->Colors[i] = TW_ELEMENT8 { v, v, v, v };
        }
    }
    return Succeed();
}

// The three transfers.

TW_UINT16 DataSource::NativeXfer(TW_UINT32* handle)
{
    if (const auto refused = Refused(state_ == XferReady && !pages_.empty() && xferMech_ == TWSX_NATIVE, handle))
        return *refused;
    Page& page = pages_.front();
    // A block prepared beforehand is handed over as it is; only without one is the DIB built here
    // from the page.
    const HGLOBAL made = page.dib ? page.dib->Take() : 0;
    const HGLOBAL dib = made ? made : PageToDib(page);
    // A failure leaves the state at XferReady, so the application may ask for the same page again.
    if (!dib)
        return Fail(TWCC_LOWMEMORY);
    *handle = dib;
    // The page stays at the front of pages_; the state alone records that it has been handed over.
    state_ = Transferring;
    return Succeed(TWRC_XFERDONE);
}

TW_UINT16 DataSource::FileXfer()
{
    // There is no record to check, so the state is tested here without Refused.
    if (state_ != XferReady || pages_.empty() || xferMech_ != TWSX_FILE)
        return Fail(TWCC_SEQERROR);
    const std::string name = fileName_.empty() ? DefaultFileName() : fileName_;
    if (name.empty() || !WritePageAsBmp(pages_.front(), name))
        return Fail(TWCC_OPERATIONERROR);
    state_ = Transferring;
    return Succeed(TWRC_XFERDONE);
}

// Called repeatedly for one page: each call copies as many whole rows as the buffer holds,
// starting at memRow_, and the last one answers TWRC_XFERDONE.
TW_UINT16 DataSource::MemXfer(pTW_IMAGEMEMXFER strip)
{
    // Transferring alone does not allow another strip: some rows must have gone out already and
    // the last must not have.
    const bool going = state_ == Transferring && !memDone_ && memRow_ > 0;
    if (const auto refused
        = Refused((state_ == XferReady || going) && !pages_.empty() && xferMech_ == TWSX_MEMORY, strip))
        return *refused;
    const Page& page = pages_.front();
    const std::size_t rowBytes = page.RowBytes();
    const TW_MEMORY memory = strip->Memory;
    // A buffer of 65536 bytes takes 8 rows of 7440; the 6016 bytes left over are not used.
    const std::size_t fit = memory.Length / rowBytes;
    if (!memory.TheMem || fit == 0)
        return Fail(TWCC_BADVALUE);

    HGLOBAL locked = 0;
    auto* target = static_cast<std::uint8_t*>(memory.TheMem);
    if (memory.Flags & TWMF_HANDLE) {
        // With this flag TheMem carries a global handle, not an address, and must be locked before
        // it can be written to.
        locked = static_cast<HGLOBAL>(reinterpret_cast<std::uintptr_t>(memory.TheMem));
        // The row count comes from the Length the application states, so the block must really be
        // that large or the copy would run past its end.
        if (GlobalSize(locked) < memory.Length)
            return Fail(TWCC_BADVALUE);
        target = static_cast<std::uint8_t*>(GlobalLock(locked));
        if (!target)
            return Fail(TWCC_BADVALUE);
    }
    // The last strip is cut to what is left: at 8 rows a strip, a page of 3508 rows ends with 4
    // after 438 full ones.
    const int rows
        = static_cast<int>(std::min<std::size_t>(fit, static_cast<std::size_t>(page.height - memRow_)));
    bool ok = true;
    // A failed read ends the loop but does not return, so that the block is still unlocked below.
    for (int i = 0; i < rows && ok; ++i) {
        std::uint8_t* row = target + std::size_t(i) * rowBytes;
        ok = page.ReadRow(memRow_ + i, row);
        // Memory strips carry colour red first.
        if (ok && page.kind == DibKind::Rgb24) {
            for (int x = 0; x < page.width; ++x)
                std::swap(row[3 * x], row[3 * x + 2]);
        }
    }
    if (locked)
        GlobalUnlock(locked);
    // memRow_ and the state have not moved, so the same strip can be asked for again.
    if (!ok)
        return Fail(TWCC_OPERATIONERROR);

    strip->Compression = TWCP_NONE;
    strip->BytesPerRow = static_cast<TW_UINT32>(rowBytes);
    strip->Columns = static_cast<TW_UINT32>(page.width);
    strip->Rows = static_cast<TW_UINT32>(rows);
    strip->XOffset = 0;
    // Must be taken before memRow_ moves on, as it is the strip's first row.
    strip->YOffset = static_cast<TW_UINT32>(memRow_);
    strip->BytesWritten = static_cast<TW_UINT32>(rows * rowBytes);
    memRow_ += rows;
    state_ = Transferring;
    if (memRow_ >= page.height) {
        // From here a further call is refused, since the state stays Transferring and the transfer
        // no longer counts as going.
        memDone_ = true;
        return Succeed(TWRC_XFERDONE);
    }
    return Succeed();
}

} // namespace dsm
