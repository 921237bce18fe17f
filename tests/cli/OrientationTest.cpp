// --auto-orient: each picture turned upright from its EXIF orientation before
// joining, against the picture turned here; without it, pictures as stored.

#include "support/CliRunner.h"
#include "support/JpegFixtures.h"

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
    return EncodeRgb(
        24, 16,
        [](int x, int y, std::uint8_t* rgb) {
            rgb[0] = static_cast<std::uint8_t>(x * 10);
            rgb[1] = static_cast<std::uint8_t>(y * 15);
            rgb[2] = static_cast<std::uint8_t>(x < 6 && y < 4 ? 255 : 40);
        },
        { .quality = 95, .app1 = segments });
}

// Where the stored pixel (x, y) of a w x h picture shows when the picture is
// upright: what each orientation value says of the stored rows and columns.
void Shown(int orientation, int x, int y, int w, int h, int& ux, int& uy)
{
    // Per value (1 to 8): rows and columns swapped, then mirrored across and
    // down; any other value is upright.
    static const struct {
        bool swapped, across, down;
    } turns[] = { { false, false, false }, { false, true, false }, { false, true, true }, { false, false, true },
        { true, false, false }, { true, true, false }, { true, true, true }, { true, false, true } };
    const auto& t = turns[orientation >= 1 && orientation <= 8 ? orientation - 1 : 0];
    const int a = t.swapped ? y : x, b = t.swapped ? x : y;
    const int width = t.swapped ? h : w, height = t.swapped ? w : h;
    ux = t.across ? width - 1 - a : a;
    uy = t.down ? height - 1 - b : b;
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
