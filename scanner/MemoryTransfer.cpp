// Memory transfer: the component builds each DIB and the source writes its
// rows into it strip by strip.

#include "RecordAccess.h"
#include "scanner/UlvoTwain.h"

#include "platform/GlobalMemory.h"
#include "platform/WinBitmap.h"

#include <algorithm>
#include <cstring>
#include <vector>

using records::ReadAt;
using records::ReadItem;

namespace {
// Builds a DIB for each image in memory and lets the source fill its pixel area. A pass asks for
// the image's description, allocates a block for headers and rows, writes the header and colour
// table, and then requests strips until the source reports the last one. FlipDibRows then turns
// the rows into DIB order, and FireCapture takes the block over. The block stays locked while
// strips arrive, because the source writes through a pointer into it. EndTransfer and MoreImages
// decide whether another pass follows.
constexpr const char* kImageInfoFailed = "DG_IMAGE/DAT_IMAGEINFO/MSG_GET";
constexpr const char* kMemAllocFailed = "GlobalAlloc Failed in DoMemTransfer";
constexpr const char* kSetupMemFailed = "DG_CONTROL/DAT_SETUPMEMXFER/MSG_GET";

// Room for the information header and the largest colour table ahead of the
// rows of the DIB that a memory transfer builds (a DIB block holds no file
// header).
constexpr std::size_t kMemHeaderRoom = sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD);
// A memory transfer whose source keeps sending empty strips is given up.
constexpr int kMaxEmptyStrips = 1000;

} // namespace

// Whole is the signed integer part and Frac counts 65536ths that are added to it: 200 and 32768
// give 200.5, while -1 and 32768 give -0.5.
double Fix32ToFloat(TW_FIX32 value)
{
    return static_cast<double>(value.Whole) + static_cast<double>(value.Frac) / 65536.0;
}

// Works in place on a block whose header states biSizeImage and biClrUsed, since both are used to
// find and bound the pixels. A block that fails a check keeps its contents, and the caller is not
// told.
void FlipDibRows(HGLOBAL dib, TW_UINT16 PixelType)
{
    LockedBlock locked(dib);
    if (!locked || locked.Size() < sizeof(BITMAPINFOHEADER))
        return;
    const auto h = ReadAt<BITMAPINFOHEADER>(locked.Data(), 0);
    const long long width = h.biWidth, height = h.biHeight;
    const std::uint64_t imageSize = h.biSizeImage;
    // The pixels start after the 40-byte header and 4 bytes for each colour: 40 without a table,
    // 1064 with 256 entries.
    const std::uint64_t pixelsAt = sizeof(BITMAPINFOHEADER) + std::uint64_t { h.biClrUsed } * sizeof(RGBQUAD);
    if (width <= 0 || height <= 0 || h.biBitCount == 0)
        return;
    // DIB rows are padded to a multiple of 4 bytes: 10 pixels of 24 bits are 240 bits, and (240 +
    // 31) / 32 * 4 gives 32 bytes.
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * h.biBitCount + 31) / 32 * 4;
    // Rows or a pixel area that the block does not hold are left alone.
    if (pixelsAt > locked.Size() || imageSize > locked.Size() - pixelsAt
        || stride * static_cast<std::uint64_t>(height) > imageSize)
        return;

    // The reversed rows are gathered in a second block, as copying them straight over the pixels
    // would destroy rows still to be read.
    OwnedBlock scratch(imageSize);
    LockedBlock copy(scratch.Get());
    if (!copy)
        return;
    std::uint8_t* pixels = locked.Bytes() + pixelsAt;
    // With three rows, rows 0, 1 and 2 of the copy come from rows 2, 1 and 0 of the pixels.
    for (long long j = 0; j < height; ++j)
        std::memcpy(copy.Bytes() + j * stride, pixels + (height - 1 - j) * stride, stride);
    std::memcpy(pixels, copy.Bytes(), imageSize);

    // TWAIN delivers red first and a 24-bit DIB holds blue first, so the outer two bytes of a
    // pixel change places and green stays. Other pixel types keep their bytes.
    if (PixelType == TWPT_RGB) {
        const std::uint64_t count
            = std::min<std::uint64_t>(static_cast<std::uint32_t>(width) & 0xFFFFu, stride / 3);
        for (long long j = 0; j < height; ++j) {
            std::uint8_t* p = pixels + j * stride;
            for (std::uint64_t x = 0; x < count; ++x, p += 3)
                std::swap(p[0], p[2]);
        }
    }
}

// Handles one image a pass. The block belongs to the pass until it is released to FireCapture, so
// the early returns free it without further steps.
void TUlvoTwain::DoMemTransfer()
{
    TW_PENDINGXFERS pending {};
    TW_IMAGEINFO info {};
    TW_SETUPMEMXFER setup {};
    TW_PALETTE8 palette {};
    TW_IMAGEMEMXFER strip {};
    int passes = 0;
    bool ended = true;
    do {
        ++passes;
        if (CallDSM(&AppIdentity, &SourceIdentity, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) {
            ReportError(kImageInfoFailed, false);
            return;
        }
        // 64-bit, so that no description overflows; a size that is negative,
        // too large even for that, or that a DIB header cannot state is a
        // block that cannot be had.
        const long long row = (static_cast<long long>(info.BitsPerPixel) * info.ImageWidth + 31) / 8;
        long long raw = 0;
        const bool counted = !__builtin_mul_overflow(row, static_cast<long long>(info.ImageLength), &raw)
            && raw >= 0 && raw <= 0xFFFFFFFFll;
        CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
        // Rounded up to whole strips of the preferred size, with one more when it already divides
        // evenly: for a preferred size of 64, both 165 and 128 bytes become 192. The last strip
        // can then usually be offered at full size.
        long long rounded = raw;
        if (setup.Preferred != 0 && counted)
            rounded = static_cast<long long>(setup.Preferred) * (raw / setup.Preferred + 1);
        // Leaves space for the header and 256 colours below the 32-bit limit, which also lets the
        // size fit the DWORD in the header.
        const bool sizable = counted && rounded <= 0xFFFFFFFFll - static_cast<long long>(kMemHeaderRoom);
        OwnedBlock block(sizable ? static_cast<std::size_t>(rounded) + kMemHeaderRoom : 0);
        LockedBlock locked(block.Get());
        if (!sizable || !locked) {
            ReportError(kMemAllocFailed, false);
            return;
        }
        const auto imageSize = static_cast<DWORD>(rounded);

        BITMAPINFOHEADER header {};
        header.biSize = sizeof(BITMAPINFOHEADER);
        header.biWidth = info.ImageWidth;
        header.biHeight = info.ImageLength;
        header.biPlanes = 1;
        header.biBitCount = static_cast<WORD>(info.BitsPerPixel);
        header.biCompression = BI_RGB;
        // FlipDibRows reads this as the extent of the pixel area, so it must not exceed what the
        // block holds behind the colour table.
        header.biSizeImage = imageSize;

        // Resolution: a unit that cannot be asked for leaves it 0.
        TW_CAPABILITY units { ICAP_UNITS, TWON_DONTCARE16, 0 };
        if (CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &units)
            == TWRC_SUCCESS) {
            // This start value matches neither unit below, so an item that is not filled in leaves
            // the resolution at 0.
            TW_UINT32 item = 0xFFFF;
            ReadItem(units.hContainer, item);
            // The container that a successful capability query returns belongs to the application,
            // which has to free it.
            GlobalFree(units.hContainer);
            const double x = Fix32ToFloat(info.XResolution), y = Fix32ToFloat(info.YResolution);
            switch (item & 0xFFFFu) {
            case TWUN_INCHES:
                // Dots per inch to pixels per metre: 200 * 100 / 2.54 is 7874.01, stored as 7874.
                header.biXPelsPerMeter = static_cast<LONG>(x * 100 / 2.54);
                header.biYPelsPerMeter = static_cast<LONG>(y * 100 / 2.54);
                break;
            case TWUN_CENTIMETERS:
                // Pixels per centimetre need just the factor 100, so 80 becomes 8000.
                header.biXPelsPerMeter = static_cast<LONG>(x * 100);
                header.biYPelsPerMeter = static_cast<LONG>(y * 100);
                break;
            default:
                break;
            }
        }

        std::vector<RGBQUAD> table;
        const auto greys = [&table] {
            table.clear();
            for (unsigned i = 0; i < 256; ++i)
                table.push_back(
                    RGBQUAD { static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0 });
        };
        switch (static_cast<TW_UINT16>(info.PixelType)) {
        case TWPT_BW: {
            TW_CAPABILITY flavourCap { ICAP_PIXELFLAVOR, TWON_DONTCARE16, 0 };
            // Chocolate, where a 0 bit is black, is assumed when the source does not answer or its
            // answer is no one-value container.
            TW_UINT32 flavour = TWPF_CHOCOLATE;
            if (CallDSM(
                    &AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &flavourCap)
                == TWRC_SUCCESS) {
                TW_UINT32 item = 0;
                if (flavourCap.ConType == TWON_ONEVALUE && ReadItem(flavourCap.hContainer, item))
                    flavour = item & 0xFFFFu;
                GlobalFree(flavourCap.hContainer);
            }
            const RGBQUAD black { 0, 0, 0, 0 }, white { 255, 255, 255, 0 };
            // The bits themselves stay as they came; the order of the two colours gives them their
            // meaning. Chocolate puts black at index 0, any other flavour white.
            table = flavour == TWPF_CHOCOLATE ? std::vector<RGBQUAD> { black, white }
                                              : std::vector<RGBQUAD> { white, black };
            break;
        }
        case TWPT_GRAY:
            greys();
            break;
        case TWPT_RGB:
            // 24-bit pixels carry their own colours, so the table stays empty and the pixels
            // follow the header directly.
            break;
        default:
            // At most 256 entries fit the record and the block; a palette of
            // none is no palette.
            if (CallDSM(&AppIdentity, &SourceIdentity, DG_IMAGE, DAT_PALETTE8, MSG_GET, &palette)
                    == TWRC_SUCCESS
                && palette.NumColors != 0) {
                const unsigned n = std::min<unsigned>(palette.NumColors, 256);
                for (unsigned i = 0; i < n; ++i) {
                    const TW_ELEMENT8& c = palette.Colors[i];
                    // Channel1 to Channel3 are red, green and blue, while an RGBQUAD starts with
                    // blue, hence the reversed order.
                    table.push_back(RGBQUAD { c.Channel3, c.Channel2, c.Channel1, 0 });
                }
            } else {
                greys();
            }
            break;
        }
        // Has to match the entries written below, because FlipDibRows derives the start of the
        // pixels from it.
        header.biClrUsed = static_cast<DWORD>(table.size());
        std::memcpy(locked.Bytes(), &header, sizeof(header));
        if (!table.empty())
            std::memcpy(locked.Bytes() + sizeof(header), table.data(), table.size() * sizeof(RGBQUAD));

        const std::size_t pixelsAt = sizeof(BITMAPINFOHEADER) + table.size() * sizeof(RGBQUAD);
        std::size_t position = pixelsAt;
        if (CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup)
            != TWRC_SUCCESS) {
            ReportError(kSetupMemFailed, false);
            return;
        }
        // The application provides the memory and passes it as a plain pointer, not a handle.
        strip.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;

        int emptyStrips = 0;
        for (;;) {
            // No strip is offered more than the room still left in the block.
            const std::size_t room = locked.Size() - position;
            const auto length = static_cast<TW_UINT32>(
                setup.Preferred == 0 ? room : std::min<std::size_t>(setup.Preferred, room));
            strip.Memory.Length = length;
            strip.Memory.TheMem = locked.Bytes() + position;
            // Cleared so that a source that does not set it counts as having written nothing,
            // instead of repeating the previous strip's count.
            strip.BytesWritten = 0;
            const TW_UINT16 rc
                = CallDSM(&AppIdentity, &SourceIdentity, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
            bool fits = true;
            // Success means that more strips follow, and XFERDONE comes with the last one, whose
            // bytes count as well. Other codes leave the position alone.
            if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) {
                fits = strip.BytesWritten <= length;
                if (fits)
                    position += strip.BytesWritten;
                // Counts empty strips in a row; one with data sets it back to 0.
                emptyStrips = strip.BytesWritten == 0 ? emptyStrips + 1 : 0;
            }
            // A source that still reports success when the block is full is not asked again, as
            // there is no room left to offer. The image is then dropped below.
            if (rc == TWRC_SUCCESS && fits && position < locked.Size() && emptyStrips < kMaxEmptyStrips)
                continue;
            if (rc == TWRC_XFERDONE && fits) {
                // FlipDibRows takes a lock of its own and expects an unlocked block.
                locked.Unlock();
                FlipDibRows(block.Get(), static_cast<TW_UINT16>(info.PixelType));
                ended = EndTransfer(pending, EndXferText::spaced);
                if (pending.Count == 0)
                    CloseSession();
                // Gives up ownership: FireCapture frees the block, so the destructor must not free
                // it again.
                FireCapture(block.Release());
                break;
            }
            // Cancelled, failed, or more than the block holds: no image.
            ended = EndTransfer(pending, EndXferText::spaced);
            locked.Unlock();
            // The partly filled block is given up before the session closes and the empty capture
            // is raised.
            block = OwnedBlock();
            if (pending.Count == 0)
                CloseSession();
            FireCapture(0);
            break;
        }
    } while (MoreImages(pending, passes, ended));
}
