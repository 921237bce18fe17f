// --auto-orient: each picture turned upright from its EXIF orientation before
// joining, against the picture turned here; without it, pictures as stored.

#include "CliRunner.h"
#include "JpegFixtures.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// An Exif segment holding only the orientation, in either byte order.
Bytes ExifWithOrientation(int value, bool bigEndian)
{
    auto put16 = [&](Bytes& b, int v) {
        b.push_back(static_cast<std::uint8_t>(bigEndian ? v >> 8 : v));
        b.push_back(static_cast<std::uint8_t>(bigEndian ? v : v >> 8));
    };
    auto put32 = [&](Bytes& b, std::uint32_t v) {
        if (bigEndian) {
            put16(b, static_cast<int>(v >> 16));
            put16(b, static_cast<int>(v & 0xFFFF));
        } else {
            put16(b, static_cast<int>(v & 0xFFFF));
            put16(b, static_cast<int>(v >> 16));
        }
    };
    Bytes b { 'E', 'x', 'i', 'f', 0, 0 };
    b.push_back(bigEndian ? 'M' : 'I');
    b.push_back(b.back());
    put16(b, 42);
    put32(b, 8); // the first directory follows the header
    put16(b, 1); // one entry:
    put16(b, 0x0112); // orientation,
    put16(b, 3); // SHORT,
    put32(b, 1); // one of them,
    put16(b, value); // held in the entry itself
    put16(b, 0);
    put32(b, 0); // no next directory
    return b;
}

// A stored picture 24 x 16 that looks different whichever way it is turned,
// with `segments` written as APP1 markers after the JFIF one.
Bytes Picture(const std::vector<Bytes>& segments)
{
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr errors {};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    const int width = 24, height = 16;
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    for (const Bytes& s : segments)
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, s.data(), static_cast<unsigned>(s.size()));
    std::vector<JSAMPLE> row(width * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < width; ++x) {
            row[3 * x] = static_cast<JSAMPLE>(x * 10);
            row[3 * x + 1] = static_cast<JSAMPLE>(y * 15);
            row[3 * x + 2] = static_cast<JSAMPLE>(x < 6 && y < 4 ? 255 : 40);
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Where the stored pixel (x, y) of a w x h picture shows when the picture is
// upright: what each orientation value says of the stored rows and columns.
void Shown(int orientation, int x, int y, int w, int h, int& ux, int& uy)
{
    switch (orientation) {
    case 2:
        ux = w - 1 - x;
        uy = y;
        break;
    case 3:
        ux = w - 1 - x;
        uy = h - 1 - y;
        break;
    case 4:
        ux = x;
        uy = h - 1 - y;
        break;
    case 5:
        ux = y;
        uy = x;
        break;
    case 6:
        ux = h - 1 - y;
        uy = x;
        break;
    case 7:
        ux = h - 1 - y;
        uy = w - 1 - x;
        break;
    case 8:
        ux = y;
        uy = w - 1 - x;
        break;
    default:
        ux = x;
        uy = y;
        break;
    }
}

TBitmap Upright(const ReferencePicture& stored, int orientation)
{
    const bool swapped = orientation >= 5 && orientation <= 8;
    ReferencePicture upright;
    upright.width = swapped ? stored.height : stored.width;
    upright.height = swapped ? stored.width : stored.height;
    upright.pixels.resize(stored.pixels.size());
    for (int y = 0; y < stored.height; ++y)
        for (int x = 0; x < stored.width; ++x) {
            int ux = 0, uy = 0;
            Shown(orientation, x, y, stored.width, stored.height, ux, uy);
            upright.pixels[static_cast<std::size_t>(uy * upright.width + ux)] = stored.At(x, y);
        }
    return BitmapOf(upright);
}

TEST(AutoOrient, TurnsEachPictureUprightBeforeJoining)
{
    const TempFolder folder;
    const Bytes below = MakeJpeg(10, 6, Stored::YCbCr, Quarters);
    WriteBytes(folder.Path("below.jpg"), below);
    const TBitmap belowPicture = BitmapOf(ReferenceDecoding(below, false));
    const Bytes xmp { 'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', '.', 'c',
        'o', 'm', '/', 'x', 'a', 'p', '/', '1', '.', '0', '/', 0, '<', 'x', '/', '>' };
    const struct {
        const char* title;
        std::vector<Bytes> segments;
        int upright; // the orientation that must be applied
    } cases[] = {
        { "1, as stored", { ExifWithOrientation(1, false) }, 1 },
        { "2, mirrored", { ExifWithOrientation(2, true) }, 2 },
        { "3, upside down", { ExifWithOrientation(3, false) }, 3 },
        { "4, mirrored top to bottom", { ExifWithOrientation(4, true) }, 4 },
        { "5, transposed", { ExifWithOrientation(5, false) }, 5 },
        { "6, turned left", { ExifWithOrientation(6, true) }, 6 },
        { "7, transversed", { ExifWithOrientation(7, false) }, 7 },
        { "8, turned right", { ExifWithOrientation(8, true) }, 8 },
        { "6 behind an XMP segment", { xmp, ExifWithOrientation(6, false) }, 6 },
        { "0 is no orientation", { ExifWithOrientation(0, false) }, 1 },
        { "9 is no orientation", { ExifWithOrientation(9, true) }, 1 },
        { "no Exif at all", {}, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const Bytes stream = Picture(c.segments);
        WriteBytes(folder.Path("turned.jpg"), stream);
        const ReferencePicture stored = ReferenceDecoding(stream, false);

        const Outcome o = RunCli(folder,
            { "--auto-orient", "-o", folder.Path("upright.jpg"), folder.Path("turned.jpg"),
                folder.Path("below.jpg") });
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(ReadBytes(folder.Path("upright.jpg")),
            ReferenceJoin({ Upright(stored, c.upright), belowPicture }));

        // Without the option, the picture as stored.
        const Outcome plain = RunCli(
            folder, { "-o", folder.Path("stored.jpg"), folder.Path("turned.jpg"), folder.Path("below.jpg") });
        ASSERT_EQ(plain.code, 0) << plain.err;
        EXPECT_EQ(ReadBytes(folder.Path("stored.jpg")), ReferenceJoin({ BitmapOf(stored), belowPicture }));
    }
}

} // namespace
