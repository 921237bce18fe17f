/*
 * Checks the files TJPEGImage writes and the errors it raises when reading, decoding or writing
 * goes wrong. The writing tests give it a bitmap with TakeBitmap, call WriteJpegFile, and compare
 * the result segment by segment with tables from the standard or byte by byte with
 * ReferenceEncoding. Others look at the file system around the target: owner, permissions, links,
 * leftover names and special files. The error tests compare whole message texts through Message
 * and also check that a failure leaves the target bitmap empty. Each test works in a TempFolder of
 * its own, and the helpers that limit file size or memory act for one scope.
 */
#include "imaging/JpegImage.h"

#include "support/JpegFixtures.h"

#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// The text of the error `action` raises, or "" when it raises none.
std::string Message(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& e) {
        // Just the program's own Exception is turned into text; any other type leaves the function
        // and fails the test.
        return e.what();
    }
    return "";
}

// Makes a pipe or a socket at `path`; false when it cannot.
bool MakeSpecialFile(const std::string& path, mode_t type)
{
    // Callers pass S_IFIFO or S_IFSOCK; whatever is not a pipe is made as a socket.
    if (type == S_IFIFO)
        return ::mkfifo(path.c_str(), 0666) == 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path has to fit into sun_path with its terminator. A longer one is cut, and the socket
    // would then appear under a shorter name than the caller expects.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Binding is what creates the node in the folder. It stays there after the descriptor is
    // closed, so no listener is needed.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// What may stand at a chosen name instead of an ordinary file.
struct SpecialFile {
    const char* title;
    // One of the S_IF file types, which the writing test later compares with the type bits from
    // lstat.
    mode_t type;
    bool throughLink;
};
// Used by both the writing and the reading test, so a new entry is tried in both directions.
constexpr SpecialFile kSpecialFiles[] = {
    { "pipe", S_IFIFO, false },
    { "link to a pipe", S_IFIFO, true },
    { "socket", S_IFSOCK, false },
    { "device", S_IFCHR, false },
};

// Makes `special` at `node` and gives the name a user picks for it: `node`
// itself, or a link to it in `folder` ("" when it cannot be made). A device
// is a node of our own like `device`, so that a fault harms none of the
// system's; only root may make one, anyone else gets `device` itself.
std::string MakeChosen(TempFolder& folder, std::string& node, const SpecialFile& special, const char* device)
{
    if (special.type == S_IFCHR) {
        struct stat st { };
        // Copies the device number from st_rdev, so the new node behaves like the given device
        // while its name lies in the test's own folder.
        if (::stat(device, &st) != 0 || ::mknod(node.c_str(), S_IFCHR | 0666, st.st_rdev) != 0) {
            // Failing to make the node is accepted from an ordinary user but reported for root.
            // The node variable is changed as well, since the caller inspects it after the test.
            EXPECT_NE(::geteuid(), 0u);
            node = device;
        }
    } else if (!MakeSpecialFile(node, special.type)) {
        return std::string();
    }
    if (!special.throughLink)
        return node;
    const std::string link = folder.Path("link.jpg");
    return ::symlink(node.c_str(), link.c_str()) == 0 ? link : std::string();
}

// ---- The file written ----------------------------------------------------------

// The example tables of the JPEG standard (Annex K.1), in natural order.
constexpr int kLuminance[64] = {
    16,
    11,
    10,
    16,
    24,
    40,
    51,
    61,
    12,
    12,
    14,
    19,
    26,
    58,
    60,
    55, //
    14,
    13,
    16,
    24,
    40,
    57,
    69,
    56,
    14,
    17,
    22,
    29,
    51,
    87,
    80,
    62, //
    18,
    22,
    37,
    56,
    68,
    109,
    103,
    77,
    24,
    35,
    55,
    64,
    81,
    104,
    113,
    92, //
    49,
    64,
    78,
    87,
    103,
    121,
    120,
    101,
    72,
    92,
    95,
    98,
    112,
    100,
    103,
    99,
};
// Laid out like the table above: the entry for a row and column is at row * 8 + col, so index 8
// starts the second row with 18.
constexpr int kChrominance[64] = {
    17,
    18,
    24,
    47,
    99,
    99,
    99,
    99,
    18,
    21,
    26,
    66,
    99,
    99,
    99,
    99, //
    24,
    26,
    56,
    99,
    99,
    99,
    99,
    99,
    47,
    66,
    99,
    99,
    99,
    99,
    99,
    99, //
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99, //
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
    99,
};

// The standard's Huffman tables (Annex K.3): code counts by length, then values.
struct HuffmanTable {
    // As stored in the file: the high four bits are 0 for DC and 1 for AC, the low four the table
    // number, so 0x10 is AC table 0.
    int classAndId;
    // Entry 0 counts the codes of one bit, entry 15 those of sixteen. The sum must equal the
    // number of values: the first table has 1 + 5 + 6 * 1 = 12, matching Range(0, 11).
    std::vector<int> counts;
    std::vector<int> values;
};

// Both ends are included; a start above the end gives an empty list.
std::vector<int> Range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

// The order is DC 0, AC 0, DC 1, AC 1, the same in which the layout test expects the segments,
// because it pairs them by index. The list is static, so the returned reference stays valid.
const std::vector<HuffmanTable>& StandardHuffmanTables()
{
    static const std::vector<HuffmanTable> tables = {
        { 0x00, { 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0 }, Range(0, 11) },
        { 0x10, { 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d },
            { 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
                0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1,
                0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26,
                0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46,
                0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65,
                0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84,
                0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
                0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
                0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9,
                0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa } },
        { 0x01, { 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0 }, Range(0, 11) },
        { 0x11, { 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77 },
            { 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
                0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52,
                0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19,
                0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
                0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
                0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82,
                0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
                0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
                0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
                0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
                0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa } },
    };
    return tables;
}

// Natural-order index of each coefficient in zig-zag order, as DQT lists them.
std::vector<int> ZigZag()
{
    std::vector<int> order;
    // Walks the 15 diagonals on which row + col is constant.
    for (int sum = 0; sum < 15; ++sum) {
        for (int i = 0; i <= sum; ++i) {
            // Odd diagonals run downwards and even ones upwards. Diagonal 1 gives indexes 1 and 8,
            // diagonal 2 gives 16, 9 and 2, so the order starts 0, 1, 8, 16, 9, 2.
            const int row = sum % 2 ? i : sum - i;
            const int col = sum - row;
            // From diagonal 8 on, the ends lie outside the block: that one has nine candidates, of
            // which seven are kept.
            if (row < 8 && col < 8)
                order.push_back(row * 8 + col);
        }
    }
    return order;
}

// Uses libjpeg's scaling, where quality 90 means 200 - 2 * 90 = 20 percent, rounded and at least
// 1. The entry 16 becomes 370 / 100 = 3 and 99 becomes 2030 / 100 = 20. The result is in zig-zag
// order, ready to compare with a DQT body.
std::vector<int> ScaledForQuality90(const int (&table)[64])
{
    std::vector<int> out;
    for (int index : ZigZag())
        out.push_back(std::max(1, (table[index] * 20 + 50) / 100));
    return out;
}

struct Segment {
    // The second byte of the marker, without the leading 0xFF.
    int marker;
    Bytes body; // without the length field
};

// The segments up to and including SOS, and what follows it.
std::vector<Segment> SplitHeader(const Bytes& file, Bytes& entropyAndEnd)
{
    std::vector<Segment> segments;
    std::size_t at = 0;
    while (at + 1 < file.size()) {
        // An EXPECT, since the ASSERT macros can be used only in functions that return void.
        EXPECT_EQ(file[at], 0xFF) << "at " << at;
        const int marker = file[at + 1];
        // The start of image has no length field, so it is taken before the length is read.
        if (marker == 0xD8) {
            segments.push_back({ marker, {} });
            at += 2;
            continue;
        }
        // Stored high byte first and counting its own two bytes. A length of 0x0010 means 14 bytes
        // of body, from at + 4 up to at + 18.
        const std::size_t length = static_cast<std::size_t>(file[at + 2] << 8 | file[at + 3]);
        segments.push_back({ marker,
            Bytes(file.begin() + static_cast<long>(at + 4),
                file.begin() + static_cast<long>(at + 2 + length)) });
        at += 2 + length;
        // The entropy-coded data after SOS has no length, so walking by segments has to end here;
        // the caller gets the remainder as it stands.
        if (marker == 0xDA)
            break;
    }
    entropyAndEnd.assign(file.begin() + static_cast<long>(at), file.end());
    return segments;
}

// Blue rises and red falls from left to right while green rises downwards, so swapped channels or
// flipped rows change the picture.
TBitmap Gradient(int width, int height)
{
    TBitmap bitmap(width, height, TPixelFormat::pf24bit);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = bitmap.ScanLine(y);
        for (int x = 0; x < width; ++x) {
            // The max keeps a one-pixel side from dividing by zero. With a width of 37, x = 18
            // gives blue 18 * 255 / 36 = 127 and red 128.
            row[3 * x] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1)); // blue
            row[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1)); // green
            row[3 * x + 2] = static_cast<std::uint8_t>(255 - x * 255 / std::max(1, width - 1)); // red
        }
    }
    return bitmap;
}

// Taking the bitmap encodes nothing; the encoding happens for WriteJpegFile, and the bytes are
// then read back from the disk.
Bytes WrittenFile(const TBitmap& bitmap, const TempFolder& folder)
{
    TJPEGImage jpeg;
    jpeg.TakeBitmap(bitmap);
    jpeg.WriteJpegFile(folder.Path("out.jpg"));
    return ReadBytes(folder.Path("out.jpg"));
}

TEST(JpegWriting, FileIsTheBaselineJfifLayout)
{
    TempFolder folder;
    const Bytes file = WrittenFile(Gradient(37, 21), folder);

    // The start of image followed by a 16-byte JFIF segment: version 1.1, no density unit, a
    // density of 1 by 1 and no thumbnail.
    const Bytes start = { 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00,
        0x00, 0x01, 0x00, 0x01, 0x00, 0x00 };
    ASSERT_GE(file.size(), start.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 20), start);

    Bytes rest;
    const std::vector<Segment> segments = SplitHeader(file, rest);
    std::vector<int> markers;
    for (const Segment& s : segments)
        markers.push_back(s.marker);
    // In order: start of image, JFIF header, two quantization tables, a baseline frame (0xC0),
    // four Huffman tables and the scan. Each table has a segment of its own, and no restart
    // interval is defined.
    EXPECT_EQ(markers, (std::vector<int> { 0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA }));
    // Must stop the test on failure, as the checks below index segments 2 to 9 directly.
    ASSERT_EQ(segments.size(), 10u);

    // Quantization tables: 8-bit entries, the standard's tables scaled for quality 90.
    const std::vector<int>* expected[2] = { nullptr, nullptr };
    const std::vector<int> luminance = ScaledForQuality90(kLuminance),
                           chrominance = ScaledForQuality90(kChrominance);
    expected[0] = &luminance;
    expected[1] = &chrominance;
    for (int t = 0; t < 2; ++t) {
        const Bytes& body = segments[static_cast<std::size_t>(2 + t)].body;
        // One byte for precision and table number, then 64 entries of one byte.
        ASSERT_EQ(body.size(), 65u);
        EXPECT_EQ(body[0], t) << "8-bit table " << t;
        EXPECT_EQ(std::vector<int>(body.begin() + 1, body.end()), *expected[t]) << "table " << t;
    }

    // Frame: 8-bit samples, height and width, Y 2x2 on table 0, Cb and Cr 1x1 on table 1.
    EXPECT_EQ(segments[4].body, (Bytes { 8, 0, 21, 0, 37, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1 }));

    for (std::size_t t = 0; t < 4; ++t) {
        const HuffmanTable& want = StandardHuffmanTables()[t];
        const Bytes& body = segments[5 + t].body;
        // One byte of class and id and 16 counts come before the values; the iterators below need
        // that many.
        ASSERT_GE(body.size(), 17u);
        EXPECT_EQ(body[0], want.classAndId);
        EXPECT_EQ(std::vector<int>(body.begin() + 1, body.begin() + 17), want.counts) << t;
        EXPECT_EQ(std::vector<int>(body.begin() + 17, body.end()), want.values) << t;
    }

    // One scan of all three components over the whole spectrum.
    EXPECT_EQ(segments[9].body, (Bytes { 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0 }));

    // Entropy-coded data holds only stuffed bytes and ends with EOI: no
    // restart markers, nothing after it.
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest[rest.size() - 2], 0xFF);
    EXPECT_EQ(rest.back(), 0xD9);
    // Stops before the closing EOI, whose 0xFF is followed by 0xD9 and would otherwise be reported
    // as a marker.
    for (std::size_t i = 0; i + 2 < rest.size(); ++i) {
        if (rest[i] == 0xFF) {
            EXPECT_EQ(rest[i + 1], 0x00) << "marker inside the scan at " << i;
        }
    }
}

TEST(JpegWriting, BytesAreLibjpegsFloatDctQuality90EncodingOfTheTrueColours)
{
    // The same picture handed to libjpeg as red-green-blue: any difference in
    // byte order, DCT method or tables would show.
    TempFolder folder;
    const TBitmap picture = Gradient(45, 29);
    EXPECT_EQ(WrittenFile(picture, folder), ReferenceEncoding(picture));
}

TEST(JpegWriting, PaletteBitmapsAreEncodedAsTheirColours)
{
    TempFolder folder;
    TBitmap palette(13, 7, TPixelFormat::pf8bit);
    palette.SetPalette({ { 10, 200, 30, 0 }, { 250, 5, 128, 0 } });
    // A chequerboard of the two palette entries, so neighbouring pixels differ and an index taken
    // for a grey value would not match.
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x)
            palette.ScanLine(y)[x] = static_cast<std::uint8_t>((x + y) % 2);
    EXPECT_EQ(WrittenFile(palette, folder), ReferenceEncoding(palette.ConvertedTo24()));
}

TEST(JpegWriting, SizesRoundTrip)
{
    // The 2x2 sampling makes coded units of 16 by 16 pixels. The sizes lie below, at and just
    // above that unit, so partly filled units at the right and bottom edges are covered.
    const struct {
        int width, height;
    } sizes[] = { { 1, 1 }, { 1, 17 }, { 17, 1 }, { 16, 16 }, { 33, 9 } };
    TempFolder folder;
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const TBitmap picture = SolidBitmap(s.width, s.height, 0x00306090);
        TJPEGImage writer;
        writer.TakeBitmap(picture);
        writer.WriteJpegFile(folder.Path("size.jpg"));
        EXPECT_EQ(writer.Width(), s.width);
        EXPECT_EQ(writer.Height(), s.height);
        TJPEGImage reader;
        reader.ReadJpegFile(folder.Path("size.jpg"));
        EXPECT_EQ(reader.Width(), s.width);
        EXPECT_EQ(reader.Height(), s.height);
        TBitmap back;
        reader.CopyToBitmap(back);
        ASSERT_EQ(back.Width(), s.width);
        ASSERT_EQ(back.Height(), s.height);
        // The bottom right pixel lies in the last, often partial unit. A solid colour has no
        // detail to lose, which is why the tolerance can be as small as 8.
        EXPECT_LE(
            ChannelDistance(back.Pixel(s.width - 1, s.height - 1), picture.Pixel(s.width - 1, s.height - 1)),
            8);
    }
}

TEST(JpegWriting, EmptyBitmapWritesAnEmptyFile)
{
    TempFolder folder;
    TJPEGImage jpeg;
    // There is nothing to encode, yet the call must not fail and must still create the file.
    jpeg.TakeBitmap(TBitmap());
    jpeg.WriteJpegFile(folder.Path("empty.jpg"));
    EXPECT_TRUE(FileExists(folder.Path("empty.jpg")));
    EXPECT_EQ(ReadBytes(folder.Path("empty.jpg")).size(), 0u);
}

TEST(JpegWriting, ObjectThatReadAFileWritesItsStreamUnchanged)
{
    TempFolder folder;
    // A progressive stream, while the class itself encodes baseline. Decoding and encoding again
    // could not give the same bytes, so equality means the stream was kept.
    const Bytes original = MakeJpeg(20, 12, Stored::Grey, GreyQuarters, true);
    WriteBytes(folder.Path("in.jpg"), original);
    TJPEGImage jpeg;
    jpeg.ReadJpegFile(folder.Path("in.jpg"));
    TBitmap decoded;
    // Decodes first, so that the object holds both a stream and a bitmap when it writes; the
    // stream must win.
    jpeg.CopyToBitmap(decoded);
    jpeg.WriteJpegFile(folder.Path("copy.jpg"));
    EXPECT_EQ(ReadBytes(folder.Path("copy.jpg")), original);
}

TEST(JpegWriting, ReplacesAnExistingFileAndKeepsItsPermissions)
{
    TempFolder folder;
    const std::string path = folder.Path("picture.jpg");
    // Longer than the encoded 8 by 8 picture, so a tail left from the old content would break the
    // comparison below.
    WriteBytes(path, Bytes(5000, 0x55));
    ::chmod(path.c_str(), 0640);
    // Root saving over someone else's file leaves it theirs.
    const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
    // Root can give the file to another user. Anyone else cannot, so the file then keeps the ids
    // of the current user and the chown changes nothing.
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    TJPEGImage jpeg;
    jpeg.TakeBitmap(Gradient(8, 8));
    jpeg.WriteJpegFile(path);
    const Bytes written = ReadBytes(path);
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[0], 0xFF);
    EXPECT_EQ(written[1], 0xD8);
    EXPECT_EQ(written, ReferenceEncoding(Gradient(8, 8)));
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    // Also shows that no temporary file stayed beside the picture.
    EXPECT_EQ(folder.Names(), std::vector<std::string> { "picture.jpg" });
}

TEST(JpegWriting, FailedWritesLeaveExistingFilesAsTheyWere)
{
    TempFolder folder;
    const std::string path = folder.Path("keep.jpg");
    const Bytes before(3000, 0x42);

    // The encoder refuses a side over its limit; the file is not touched.
    WriteBytes(path, before);
    TJPEGImage tooWide;
    // libjpeg allows sides up to 65500, so one pixel more is refused. A height of 1 keeps the
    // bitmap small.
    tooWide.TakeBitmap(TBitmap(65501, 1));
    // Written out and not passed through Message, because the type EJPEG matters here as well as
    // the text.
    try {
        tooWide.WriteJpegFile(path);
        ADD_FAILURE() << "no error";
    } catch (const EJPEG& e) {
        EXPECT_EQ(e.what(), JpegErrorText(JERR_IMAGE_TOO_BIG));
    }
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(folder.Names(), std::vector<std::string> { "keep.jpg" });

    // Writing the new copy fails part way (as a full disk would, and as root
    // too): the old file stays whole and no temporary file is left.
    TJPEGImage fine;
    fine.TakeBitmap(Gradient(64, 64));
    {
        // The headers alone take 623 bytes with the tables checked above, so the limit of 500 is
        // hit whatever the picture holds. The scope ends before the old file is read back.
        FileSizeLimit limit(500);
        EXPECT_EQ(Message([&] { fine.WriteJpegFile(path); }),
            "Cannot create file \"" + path + "\". File too large");
    }
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(folder.Names(), std::vector<std::string> { "keep.jpg" });
}

// What is at the chosen name decides how it is written: an ordinary file is
// replaced whole, links are followed, a file with other names is written in
// place so that they keep seeing it.
TEST(JpegWriting, LinksAreFollowedAndOtherNamesKeepTheFile)
{
    const Bytes old(2000, 0x33);
    const struct {
        const char* title;
        // Returns void so that the lambdas can use ASSERT.
        std::function<void(const TempFolder&)> prepare;
        const char* chosen;
        std::vector<const char*> links; // names that must stay symbolic links
        std::vector<const char*> written; // names that must show the new picture
    } cases[] = {
        { "link to a file",
            [&](const TempFolder& f) {
                WriteBytes(f.Path("real.jpg"), old);
                // A relative target counts from the folder of the link, not from the working
                // directory.
                ASSERT_EQ(::symlink("real.jpg", f.Path("link.jpg").c_str()), 0);
            },
            "link.jpg", { "link.jpg" }, { "real.jpg", "link.jpg" } },
        { "dangling link creates its target",
            [](const TempFolder& f) {
                std::filesystem::create_directory(f.Path("sub"));
                // The folder of the target exists but the file does not, so writing has to create
                // it there and leave the link alone.
                ASSERT_EQ(::symlink("sub/new.jpg", f.Path("link.jpg").c_str()), 0);
            },
            "link.jpg", { "link.jpg" }, { "sub/new.jpg" } },
        { "chain of links, the last dangling",
            [](const TempFolder& f) {
                ASSERT_EQ(::symlink("b.jpg", f.Path("a.jpg").c_str()), 0);
                // The first link is relative and the second absolute, so both forms have to be
                // resolved on the way to the last name.
                ASSERT_EQ(::symlink(f.Path("c.jpg").c_str(), f.Path("b.jpg").c_str()), 0);
            },
            "a.jpg", { "a.jpg", "b.jpg" }, { "c.jpg" } },
        { "file with another name",
            [&](const TempFolder& f) {
                WriteBytes(f.Path("one.jpg"), old);
                ASSERT_EQ(::link(f.Path("one.jpg").c_str(), f.Path("two.jpg").c_str()), 0);
            },
            "one.jpg", {}, { "one.jpg", "two.jpg" } },
    };
    const TBitmap picture = Gradient(16, 16);
    const Bytes expected = ReferenceEncoding(picture);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TempFolder folder;
        c.prepare(folder);
        const std::vector<std::string> namesBefore = folder.Names();
        TJPEGImage jpeg;
        jpeg.TakeBitmap(picture);
        ASSERT_NO_THROW(jpeg.WriteJpegFile(folder.Path(c.chosen)));
        for (const char* name : c.links) {
            // lstat looks at the link itself; stat would follow it and hide that a link was
            // replaced by a file.
            struct stat st { };
            EXPECT_EQ(::lstat(folder.Path(name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
        }
        for (const char* name : c.written)
            EXPECT_EQ(ReadBytes(folder.Path(name)), expected) << name;
        // Picks the case with two hard-linked names. Replacing the file would give one.jpg a new
        // inode and leave the old picture under two.jpg, so the inode must be shared and the link
        // count still 2.
        if (c.written.size() == 2 && c.links.empty()) {
            struct stat one {
            }, two {};
            ::stat(folder.Path(c.written[0]).c_str(), &one);
            ::stat(folder.Path(c.written[1]).c_str(), &two);
            EXPECT_EQ(one.st_ino, two.st_ino);
            EXPECT_EQ(one.st_nlink, 2u);
        }
        // Nothing else appears beside them: no temporary file, no new names
        // but a link's target.
        std::vector<std::string> names = namesBefore;
        // Adds names that are new at the top level, such as c.jpg in the chain. The name
        // sub/new.jpg contains a slash and is left out, as its folder was listed before.
        for (const std::string name : c.written) {
            if (name.find('/') == std::string::npos
                && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(folder.Names(), names);
    }
}

// Runs `write` where the folder cannot take a new file but the file itself is
// writable: as another user when we are root, in a folder made read-only
// otherwise. Returns whether it succeeded.
bool WithReadOnlyFolder(const TempFolder& folder, const std::string& file, const std::function<void()>& write)
{
    // An ordinary user is stopped by the mode of the folder. Exceptions are caught here so that
    // the mode is put back in either case, which lets the folder be changed again.
    if (::geteuid() != 0) {
        ::chmod(folder.Path().c_str(), 0555);
        bool ok = true;
        try {
            write();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            ok = false;
        }
        ::chmod(folder.Path().c_str(), 0755);
        return ok;
    }
    // Others may enter the folder but not add to it; the file is theirs to write.
    ::chmod(folder.Path().c_str(), 0755);
    ::chmod(file.c_str(), 0666);
    // Root passes permission checks, so the write has to run as another user. A child process does
    // this, because the change of user cannot be undone and would affect the tests that follow.
    const pid_t child = ::fork();
    if (child == 0) {
        // The exit status is all the parent learns: 0 for success, 1 when the write raised an
        // error, 2 when the user could not be changed. Leaving through _exit skips exit handlers
        // and the flushing of buffers copied from the parent.
        int code = 0;
        // The groups and the group id go first, since after setuid the process no longer has the
        // right to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            code = 2;
        } else {
            try {
                write();
            } catch (...) {
                code = 1;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(JpegWriting, WithoutRightsOnTheFolderTheFileItselfIsWritten)
{
    TempFolder folder;
    const std::string path = folder.Path("shared.jpg");
    WriteBytes(path, Bytes(1500, 0x21));
    struct stat before { };
    ::stat(path.c_str(), &before);
    const TBitmap picture = Gradient(12, 12);
    // Encoded beforehand, so the other user only writes.
    TJPEGImage jpeg;
    jpeg.TakeBitmap(picture);
    TempFolder elsewhere;
    // The stream made by this first write is kept in the object, so the write under test has
    // nothing left to encode.
    jpeg.WriteJpegFile(elsewhere.Path("first.jpg"));

    EXPECT_TRUE(WithReadOnlyFolder(folder, path, [&] { jpeg.WriteJpegFile(path); }));
    EXPECT_EQ(ReadBytes(path), ReferenceEncoding(picture));
    struct stat after { };
    ::stat(path.c_str(), &after);
    // The same inode shows that the file was written in place, not replaced by a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(folder.Names(), std::vector<std::string> { "shared.jpg" });
}

TEST(JpegWriting, FailuresWritingInPlaceAreReported)
{
    TempFolder folder;
    const std::string path = folder.Path("one.jpg");
    WriteBytes(path, Bytes(100, 0x21));
    // The second name is what leads to writing in place, so the limit is reached while the
    // existing file itself is being written.
    ASSERT_EQ(::link(path.c_str(), folder.Path("two.jpg").c_str()), 0);
    TJPEGImage jpeg;
    jpeg.TakeBitmap(Gradient(64, 64));
    // Declared after the folder and therefore lifted before the folder is cleaned up.
    FileSizeLimit limit(500);
    EXPECT_EQ(
        Message([&] { jpeg.WriteJpegFile(path); }), "Cannot create file \"" + path + "\". File too large");
}

// A device, a pipe or a socket at the chosen name is neither replaced nor
// written to.
TEST(JpegWriting, TargetsThatAreNotOrdinaryFilesAreRefusedUntouched)
{
    for (const SpecialFile& c : kSpecialFiles) {
        SCOPED_TRACE(c.title);
        TempFolder folder;
        std::string node = folder.Path("node");
        const std::string chosen = MakeChosen(folder, node, c, "/dev/null");
        ASSERT_FALSE(chosen.empty());
        const std::vector<std::string> namesBefore = folder.Names();
        TJPEGImage jpeg;
        jpeg.TakeBitmap(Gradient(4, 4));
        // The message names what the user chose, the link for the linked pipe, and not the node
        // behind it.
        EXPECT_EQ(Message([&] { jpeg.WriteJpegFile(chosen); }),
            "Cannot create file \"" + chosen + "\". Invalid argument");
        struct stat st { };
        // The node must still be there with its type: a write by replacement would have left an
        // ordinary file in its place.
        ASSERT_EQ(::lstat(node.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(folder.Names(), namesBefore);
    }
}

// ---- Errors --------------------------------------------------------------------

// The numbers shown are those of libjpeg 6b's message table.
static_assert(JERR_CONVERSION_NOTIMPL == 27);
// jerror.h numbers its messages by their position in an enum, so a library with a different list
// stops the build here and does not fail later on puzzling texts.
static_assert(JERR_IMAGE_TOO_BIG == 41);
static_assert(JERR_INPUT_EMPTY == 42);
static_assert(JERR_NO_IMAGE == 51);
static_assert(JERR_NO_SOI == 53);

struct ErrorCase {
    const char* title;
    std::function<void(const TempFolder&)> prepare;
    const char* path; // inside the folder
    bool write; // WriteJpegFile of a small picture instead of reading
    std::string readError; // expected from ReadJpegFile (or WriteJpegFile), "" for none
    std::string copyError; // expected from CopyToBitmap after a successful read
};

TEST(JpegErrors, ReadingAndWritingFailWithTheirTexts)
{
    // An @ in an expected text stands for the temporary folder, whose path is not known until the
    // case runs. Damaged starts fail while reading; an empty file and unusual component counts are
    // read without error and fail in CopyToBitmap.
    const ErrorCase cases[] = {
        { "not a JPEG stream",
            [](const TempFolder& f) {
                WriteBytes(f.Path("a.jpg"), { 'h', 'e', 'l', 'l', 'o', ' ', 'w' });
            },
            "a.jpg", false, JpegErrorText(JERR_NO_SOI), "" },
        { "start of image only",
            [](const TempFolder& f) {
                // Passes a check of the first two bytes but has no frame behind them, so the error
                // is a missing image and not a missing start.
                WriteBytes(f.Path("a.jpg"), { 0xFF, 0xD8 });
            },
            "a.jpg", false, JpegErrorText(JERR_NO_IMAGE), "" },
        { "empty file", [](const TempFolder& f) { WriteBytes(f.Path("a.jpg"), {}); }, "a.jpg", false, "",
            JpegErrorText(JERR_INPUT_EMPTY) },
        { "two components",
            [](const TempFolder& f) {
                // The header is valid and reading succeeds; what is lacking is a conversion from
                // two components to the colours of a bitmap.
                WriteBytes(f.Path("a.jpg"), MakeJpeg(8, 8, Stored::Components2, Quarters));
            },
            "a.jpg", false, "", JpegErrorText(JERR_CONVERSION_NOTIMPL) },
        { "five components",
            [](const TempFolder& f) {
                WriteBytes(f.Path("a.jpg"), MakeJpeg(8, 8, Stored::Components5, Quarters));
            },
            "a.jpg", false, "", JpegErrorText(JERR_CONVERSION_NOTIMPL) },
        { "missing file", [](const TempFolder&) {}, "missing.jpg", false,
            "Cannot open file \"@/missing.jpg\". No such file or directory", "" },
        { "folder", [](const TempFolder& f) { std::filesystem::create_directory(f.Path("dir.jpg")); },
            "dir.jpg", false, "Cannot open file \"@/dir.jpg\". Is a directory", "" },
        { "no such folder", [](const TempFolder&) {}, "no/such/out.jpg", true,
            "Cannot create file \"@/no/such/out.jpg\". No such file or directory", "" },
        { "folder in the way",
            [](const TempFolder& f) { std::filesystem::create_directory(f.Path("dir.jpg")); }, "dir.jpg",
            true, "Cannot create file \"@/dir.jpg\". Is a directory", "" },
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.title);
        TempFolder folder;
        c.prepare(folder);
        // Takes the text by value and replaces the first @; texts without one come back unchanged.
        auto withFolder = [&](std::string text) {
            if (auto at = text.find('@'); at != std::string::npos)
                text.replace(at, 1, folder.Path());
            return text;
        };
        const std::string path = folder.Path(c.path);
        TJPEGImage jpeg;
        if (c.write) {
            jpeg.TakeBitmap(Gradient(4, 4));
            EXPECT_EQ(Message([&] { jpeg.WriteJpegFile(path); }), withFolder(c.readError));
            // Builds a list with dir.jpg once when that folder exists and an empty list otherwise,
            // so a failed write may leave nothing new behind.
            EXPECT_EQ(folder.Names(),
                std::vector<std::string>(std::filesystem::exists(folder.Path("dir.jpg")) ? 1 : 0, "dir.jpg"));
            continue;
        }
        EXPECT_EQ(Message([&] { jpeg.ReadJpegFile(path); }), withFolder(c.readError));
        // After a failed read there is no picture to copy, so the second half is for cases whose
        // read succeeds.
        if (!c.readError.empty())
            continue;
        TBitmap target;
        EXPECT_EQ(Message([&] { jpeg.CopyToBitmap(target); }), c.copyError);
        // A failed decoding must not leave a half-filled picture in the caller's bitmap.
        EXPECT_TRUE(target.Empty());
    }
}

TEST(JpegErrors, CodecAndFileErrorsHaveTheirKinds)
{
    TempFolder folder;
    WriteBytes(folder.Path("bad.jpg"), { 0x00, 0x01 });
    TJPEGImage jpeg;
    // The same object is used after each failure, so an error must leave it able to take the next
    // call.
    EXPECT_THROW(jpeg.ReadJpegFile(folder.Path("bad.jpg")), EJPEG);
    EXPECT_THROW(jpeg.ReadJpegFile(folder.Path("none.jpg")), EFOpenError);
    jpeg.TakeBitmap(Gradient(2, 2));
    EXPECT_THROW(jpeg.WriteJpegFile(folder.Path("none/x.jpg")), EFCreateError);
}

// Only ordinary files are read: anything else fails at once, and reading
// never waits for a pipe's writer.
TEST(JpegErrors, OnlyOrdinaryFilesAreReadAndNothingWaits)
{
    for (const SpecialFile& c : kSpecialFiles) {
        SCOPED_TRACE(c.title);
        TempFolder folder;
        std::string node = folder.Path("node.jpg");
        const std::string chosen = MakeChosen(folder, node, c, "/dev/zero"); // endless, were it read
        ASSERT_FALSE(chosen.empty());
        // Opening a pipe for reading normally blocks until someone opens it for writing. The
        // rescue is set up before the read, so that waiting ends as a failed check and not as a
        // test that hangs.
        PipeRescue rescue(node);
        TJPEGImage jpeg;
        EXPECT_EQ(Message([&] { jpeg.ReadJpegFile(chosen); }),
            "Cannot open file \"" + chosen + "\". Invalid argument");
        EXPECT_FALSE(rescue.Rescued()) << "reading waited for a writer";
    }
}

// A file is judged by its first two bytes before the rest is read, so a large
// file of another kind costs nothing; a large JPEG that cannot be held is
// refused before it is read.
TEST(JpegErrors, LargeFilesAreJudgedByTheirStartAndRefusedWhenTooLarge)
{
    const struct {
        const char* title;
        Bytes start;
        std::string error;
    } cases[] = {
        { "PNG signature", { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' }, JpegErrorText(JERR_NO_SOI) },
        { "JPEG start", { 0xFF, 0xD8, 0xFF, 0xE0 }, "Out of system resources" },
    };
    TempFolder folder;
    // Lets 1 GiB appear available while the files claim 4 GiB. The PNG must still report a missing
    // start, which shows that its first bytes are judged before its size.
    AvailableMemory available(std::size_t { 1 } << 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string path = folder.Path("large.jpg");
        WriteBytes(path, c.start);
        // 4 GiB, all but its start a hole that takes no disk space.
        ASSERT_EQ(::truncate(path.c_str(), off_t { 4 } << 30), 0);
        TJPEGImage jpeg;
        EXPECT_EQ(Message([&] { jpeg.ReadJpegFile(path); }), c.error);
    }
}

TEST(JpegErrors, SmallFileDeclaringAHugePictureIsOutOfResources)
{
    TempFolder folder;
    // Both kinds are tried because libjpeg keeps the coefficients of the whole picture for a
    // progressive stream, but not for a baseline one with a single scan.
    for (const bool progressive : { false, true }) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        Bytes stream = MakeJpeg(16, 16, Stored::YCbCr, Quarters, progressive);
        // Changes the declared size and leaves the data for 16 by 16 pixels. Both sides stay under
        // libjpeg's limit of 65500, so the size alone is no error, but 60000 * 50000 * 3 bytes
        // would be 9,000,000,000.
        PatchFrameSize(stream, 60000, 50000);
        WriteBytes(folder.Path("huge.jpg"), stream);
        TJPEGImage jpeg;
        jpeg.ReadJpegFile(folder.Path("huge.jpg"));
        EXPECT_EQ(jpeg.Width(), 60000);
        EXPECT_EQ(jpeg.Height(), 50000);
        // Set after the read, which needs little memory, so the 256 MiB ceiling bears on the
        // decoding. It ends with each turn of the loop.
        MemoryCeiling ceiling(256u << 20);
        TBitmap target;
        EXPECT_THROW(jpeg.CopyToBitmap(target), EOutOfResources);
        EXPECT_TRUE(target.Empty());
    }
}

} // namespace
