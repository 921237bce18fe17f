#include "Orientation.h"

#include <libexif/exif-data.h>

#include <algorithm>
#include <memory>

namespace {
struct ExifDataUnref {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};
} // namespace

int ExifOrientation(const std::vector<std::uint8_t>& segment)
{
    if (segment.empty())
        return 1;
    std::unique_ptr<ExifData, ExifDataUnref> data(exif_data_new());
    if (!data)
        return 1;
    // Read what the file holds: no entries added or "fixed" on loading.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), segment.data(), static_cast<unsigned>(segment.size()));
    // The picture's own directory; the thumbnail's may say otherwise.
    const ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->size < 2)
        return 1;
    const int value = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
    return value >= 1 && value <= 8 ? value : 1;
}

void UprightRow(
    const std::uint8_t* picture, int width, int height, int orientation, int row, std::uint8_t* out)
{
    // The stored pixel of the upright (x, row) moves by a fixed step as x
    // grows: find the first and the step, in pixels.
    const std::int64_t w = width, h = height, y = row;
    std::int64_t first = 0, step = 1;
    switch (orientation) {
    case 2:
        first = y * w + w - 1;
        step = -1;
        break; // mirrored left to right
    case 3:
        first = (h - 1 - y) * w + w - 1;
        step = -1;
        break; // upside down
    case 4:
        first = (h - 1 - y) * w;
        step = 1;
        break; // mirrored top to bottom
    case 5:
        first = y;
        step = w;
        break; // mirrored along the diagonal
    case 6:
        first = (h - 1) * w + y;
        step = -w;
        break; // turned a quarter left: turn it right
    case 7:
        first = (h - 1) * w + w - 1 - y;
        step = -w;
        break; // mirrored along the other diagonal
    case 8:
        first = w - 1 - y;
        step = w;
        break; // turned a quarter right: turn it left
    default:
        first = y * w;
        step = 1;
        break;
    }
    const int across = SwapsSides(orientation) ? height : width;
    for (int x = 0; x < across; ++x, out += 3) {
        const std::uint8_t* p = picture + (first + x * step) * 3;
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
    }
}

void MirrorRow(std::uint8_t* row, int width)
{
    for (int a = 0, b = width - 1; a < b; ++a, --b)
        std::swap_ranges(row + a * 3, row + a * 3 + 3, row + b * 3);
}
