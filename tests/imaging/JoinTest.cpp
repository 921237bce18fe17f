/*
 * Checks that pictures stacked into one JPEG, encoded band by band, match a plainly built
 * reference, and that the row reader agrees with full decoding. For joins, MeasureJoin turns the
 * picture sizes into a JoinLayout, and that one layout drives both the reference (DrawnJoin, then
 * Written) and the encoder under test (BandEncoded), so a difference in bytes comes from drawing
 * or encoding and not from placement. Layout entries are matched to pictures by index, so sizes
 * must be listed in picture order, empty ones included. The remaining cases cover splitting by
 * height, stopping an encode early, and the errors and warnings given for bad streams.
 */
#include "imaging/Join.h"
#include "imaging/JpegImage.h"

#include "support/JpegFixtures.h"

#include "platform/DibRows.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// What the JPEG picture object writes for `bitmap`.
Bytes Written(const TBitmap& bitmap)
{
    const TempFolder folder;
    TJPEGImage jpeg;
    jpeg.TakeBitmap(bitmap);
    jpeg.WriteJpegFile(folder.Path("whole.jpg"));
    return ReadBytes(folder.Path("whole.jpg"));
}

// The joined picture made whole, as the window used to make it: a white
// 24-bit bitmap with every picture drawn at its place.
TBitmap DrawnJoin(const std::vector<TBitmap>& pictures, const JoinLayout& layout)
{
    TBitmap joined(static_cast<int>(layout.width), static_cast<int>(layout.height));
    TCanvas canvas = joined.Canvas();
    // A narrower picture leaves margins that no Draw call covers: 5 columns centred in 64 start at
    // 29 and leave 30 on the right. They must be white here because the band encoder's output is
    // compared byte for byte, margins included.
    canvas.FillRect({ 0, 0, joined.Width(), joined.Height() }, clWhite);
    for (std::size_t i = 0; i < pictures.size(); ++i)
        canvas.Draw(layout.left[i], static_cast<int>(layout.top[i]), pictures[i]);
    return joined;
}

// Encodes the join through BitmapRows, with no whole joined bitmap built here. The result is
// copied into Bytes because the stream's buffer belongs to the local EncodedStream and ends with
// it.
Bytes BandEncoded(const std::vector<TBitmap>& pictures, const JoinLayout& layout)
{
    BitmapRows rows(pictures, layout);
    const EncodedStream stream = EncodeJoinedToMemory(layout, rows);
    return Bytes(stream.data.get(), stream.data.get() + stream.size);
}

// Fills a 24-bit bitmap from a linear congruential generator, so the same seed gives the same
// picture on every run. The unsigned arithmetic wraps by definition, and bits 16 to 23 are used
// because the lowest bits of such a generator repeat after very few steps.
TBitmap Noise(int width, int height, unsigned seed)
{
    TBitmap b(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = b.ScanLine(y);
        for (int x = 0; x < width * 3; ++x) {
            seed = seed * 1103515245u + 12345u;
            row[x] = static_cast<std::uint8_t>(seed >> 16);
        }
    }
    return b;
}

// Builds a palette bitmap whose third colour byte runs against the other two (v, v, 255 - v), so a
// reader that ignores the palette or swaps its first and third bytes gives different colours. The
// 8-bit palette has 236 entries, with i * 255 / 235 spreading them from 0 to 255, and the pixel
// bytes are taken modulo 236 so that none points past its end. In the 1-bit form a byte holds
// eight pixels, so every value from 0 to 255 is valid.
TBitmap GreyRamp(int width, int height, TPixelFormat format)
{
    TBitmap b(width, height, format);
    std::vector<TRGBQuad> palette;
    for (int i = 0; i < (format == TPixelFormat::pf1bit ? 2 : 236); ++i) {
        const auto v = static_cast<std::uint8_t>(format == TPixelFormat::pf1bit ? i * 255 : i * 255 / 235);
        palette.push_back({ v, v, static_cast<std::uint8_t>(255 - v), 0 });
    }
    b.SetPalette(palette);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = b.ScanLine(y);
        for (int x = 0; x < static_cast<int>(b.Stride()); ++x)
            row[x]
                = static_cast<std::uint8_t>((x * 7 + y * 3) % (format == TPixelFormat::pf1bit ? 256 : 236));
    }
    return b;
}

// GreyRamp's picture as a 24-bit bitmap that keeps those narrow rows, as a
// scanned grey or line-art page is kept.
TBitmap KeptNarrow(int width, int height, TPixelFormat format)
{
    const TBitmap narrow = GreyRamp(width, height, format);
    const std::size_t bytes = narrow.ImageSize();
    // The pixels start 40 bytes into the block rather than at its beginning, so code that ignores
    // the offset given to AdoptNarrow would read the wrong bytes.
    constexpr std::size_t offset = 40;
    TBitmap kept = TBitmap::AdoptNarrow(width, height, narrow.BitsPerPixel(), narrow.Palette(), offset, [&] {
        pixelmemory::Block block = pixelmemory::Allocate(offset + bytes);
        std::memcpy(block.get() + offset, narrow.Bits(), bytes);
        return block;
    });
    // If the rows were widened on adoption, the WidenCount check in the join test would pass with
    // nothing narrow left to watch.
    EXPECT_EQ(kept.StoredBitsPerPixel(), narrow.BitsPerPixel());
    return kept;
}

// One row of the join table. An empty TBitmap in the list keeps its index, so the layout has an
// entry for it too.
struct JoinCase {
    const char* title;
    std::vector<TBitmap> pictures;
};

// The band-by-band encoder must write the very bytes the JPEG picture object
// writes for the whole joined bitmap.
TEST(JoinEncoding, BandByBandGivesTheBytesOfTheWholeJoinedBitmap)
{
    const JoinCase cases[] = {
        { "one picture", { Noise(37, 21, 1) } },
        { "same widths, read in place", { Noise(48, 17, 2), Noise(48, 40, 3) } },
        { "odd difference leaves the column on the right", { Noise(100, 9, 4), Noise(101, 13, 5) } },
        { "palette and 1-bit pictures",
            { GreyRamp(30, 19, TPixelFormat::pf8bit), Noise(41, 7, 6),
                GreyRamp(23, 35, TPixelFormat::pf1bit) } },
        { "pictures that keep narrow rows",
            { KeptNarrow(31, 19, TPixelFormat::pf8bit), Noise(41, 7, 12),
                KeptNarrow(23, 35, TPixelFormat::pf1bit) } },
        { "empty pictures take no room", { TBitmap(), Noise(16, 16, 7), TBitmap(), Noise(3, 1, 8) } },
        { "taller than many bands", { Noise(5, 300, 9), Noise(64, 1, 10), Noise(2, 77, 11) } },
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<JoinSize> sizes;
        for (const TBitmap& p : c.pictures)
            sizes.push_back({ p.Width(), p.Height() });
        const JoinLayout layout = MeasureJoin(sizes);
        // The counter is compared by difference, since building the table may already have raised
        // it. The second reading comes before DrawnJoin runs, so only the band encoder's work is
        // measured.
        const std::uint64_t widened = TBitmap::WidenCount();
        const Bytes joined = BandEncoded(c.pictures, layout);
        EXPECT_EQ(TBitmap::WidenCount(), widened) << "joining made 24-bit rows of kept narrow ones";
        EXPECT_EQ(joined, Written(DrawnJoin(c.pictures, layout)));
    }
}

// A picture 7 wide but 0 high adds nothing to the width: the layout is 0 by 0, and encoding it
// yields zero bytes rather than a JPEG without pixels.
TEST(JoinEncoding, NoPixelsGiveAnEmptyStream)
{
    const JoinLayout layout = MeasureJoin({ { 0, 0 }, { 7, 0 } });
    EXPECT_EQ(layout.width, 0);
    EXPECT_EQ(layout.height, 0);
    BitmapRows rows({ TBitmap(), TBitmap() }, layout);
    EXPECT_EQ(EncodeJoinedToMemory(layout, rows).size, 0u);
}

// EncodeJoined reports failure by its return value. When the writer returns false, the result is
// the errno the writer left, so a writer must set errno before it returns. A cancel flag already
// set gives ECANCELED before a single byte, even of the header, reaches the writer. Each run gets
// its own BitmapRows.
TEST(JoinEncoding, OutputFailureAndCancelStopTheEncoder)
{
    const std::vector<TBitmap> pictures { Noise(64, 64, 12) };
    const JoinLayout layout = MeasureJoin({ { 64, 64 } });
    {
        BitmapRows rows(pictures, layout);
        const int failure = EncodeJoined(layout, rows, [](const std::uint8_t*, std::size_t) {
            errno = ENOSPC;
            return false;
        });
        EXPECT_EQ(failure, ENOSPC);
    }
    {
        BitmapRows rows(pictures, layout);
        const std::atomic<bool> cancel { true };
        std::size_t written = 0;
        const int failure = EncodeJoined(
            layout, rows,
            [&](const std::uint8_t*, std::size_t size) {
                written += size;
                return true;
            },
            &cancel);
        EXPECT_EQ(failure, ECANCELED);
        EXPECT_EQ(written, 0u);
    }
}

// The widest picture sets the width, 103, and left is half the spare width rounded down: (103 -
// 100) / 2 = 1, and (103 - 1) / 2 = 51. The empty picture still gets a place, at top 50, but adds
// no height, so the next one starts at 50 as well and the total is 20 + 30 + 5 = 55.
TEST(JoinLayoutTest, CentresEachPictureAndStacksThemInOrder)
{
    const JoinLayout layout = MeasureJoin({ { 100, 20 }, { 103, 30 }, { 0, 0 }, { 1, 5 } });
    EXPECT_EQ(layout.width, 103);
    EXPECT_EQ(layout.height, 55);
    EXPECT_EQ(layout.left, (std::vector<int> { 1, 0, 51, 51 }));
    EXPECT_EQ(layout.top, (std::vector<std::int64_t> { 0, 20, 50, 50 }));
}

// A part is closed only when the next picture would take it past the limit: 50 + 50 = 100 still
// fits, while 30 + 30 + 30 + 80 does not, so the 80 opens a new part and the 10 joins it. Pictures
// are never reordered to fill gaps. One picture taller than the limit cannot be placed at all and
// throws.
TEST(JoinLayoutTest, SplitKeepsPicturesWholeAndEachPartWithinTheLimit)
{
    const struct {
        const char* title;
        std::vector<JoinSize> sizes;
        std::vector<std::vector<std::size_t>> groups;
    } cases[] = {
        { "fits in one", { { 1, 40 }, { 1, 60 } }, { { 0, 1 } } },
        { "exactly the limit", { { 1, 50 }, { 1, 50 }, { 1, 1 } }, { { 0, 1 }, { 2 } } },
        { "each alone", { { 1, 70 }, { 1, 80 }, { 1, 90 } }, { { 0 }, { 1 }, { 2 } } },
        { "fills greedily", { { 1, 30 }, { 1, 30 }, { 1, 30 }, { 1, 80 }, { 1, 10 } },
            { { 0, 1, 2 }, { 3, 4 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(SplitByHeight(c.sizes, 100), c.groups);
    }
    EXPECT_THROW(SplitByHeight({ { 1, 10 }, { 1, 101 } }, 100), EJPEG);
}

// The row reader is how the command line decodes: its rows must hold the
// colours CopyToBitmap gives, whatever the stream stores.
TEST(RowReader, GivesTheColoursOfTheDecodedBitmap)
{
    const struct {
        const char* title;
        Bytes stream;
    } cases[] = {
        { "ycbcr", MakeJpeg(37, 29, Stored::YCbCr, Quarters) },
        { "grey through its palette", MakeJpeg(33, 18, Stored::Grey, GreyQuarters) },
        { "red-green-blue", MakeJpeg(16, 16, Stored::Rgb, Quarters) },
        { "cmyk", MakeJpeg(19, 23, Stored::CmykAdobe, Quarters) },
        { "progressive", MakeJpeg(41, 35, Stored::YCbCr, Quarters, true) },
        { "cut off", CutOff(MakeJpeg(64, 64, Stored::YCbCr, Quarters)) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TJPEGImage jpeg;
        jpeg.ReadJpegData(c.stream.data(), c.stream.size());
        TBitmap decoded;
        jpeg.CopyToBitmap(decoded);
        const TBitmap expected = decoded.ConvertedTo24();

        TJPEGRowReader reader(c.stream.data(), c.stream.size());
        ASSERT_EQ(reader.Width(), expected.Width());
        ASSERT_EQ(reader.Height(), expected.Height());
        const std::size_t rowBytes = static_cast<std::size_t>(reader.Width()) * 3;
        // The filler makes a row the reader never wrote show up as a mismatch instead of passing
        // as black.
        std::vector<std::uint8_t> rows(rowBytes * static_cast<std::size_t>(reader.Height()), 0x5A);
        // Uneven batches, as the band of rows and a picture's end cut them.
        for (int y = 0; y < reader.Height();) {
            // Starting from row 0 this gives batches of 1, 2, 4, 1, 2, 4 and so on, cut at the
            // last row: with 18 rows, the batch at row 17 asks for 4 and is reduced to 1.
            const int count = std::min(1 + y % 7, reader.Height() - y);
            std::vector<std::uint8_t*> targets;
            for (int i = 0; i < count; ++i)
                targets.push_back(rows.data() + static_cast<std::size_t>(y + i) * rowBytes);
            reader.ReadRows(targets.data(), count);
            y += count;
        }
        int wrong = 0;
        // Only the width * 3 colour bytes of a row are compared, because a bitmap's rows can carry
        // padding that the reader's tightly packed rows lack.
        for (int y = 0; y < expected.Height(); ++y)
            wrong += std::memcmp(
                         rows.data() + static_cast<std::size_t>(y) * rowBytes, expected.ScanLine(y), rowBytes)
                != 0;
        EXPECT_EQ(wrong, 0);
    }
}

// The constructor itself must throw, before any row is asked for. An empty stream has its own
// number, distinct from that of bytes which are not a JPEG.
TEST(RowReader, RefusesWhatDecodingRefuses)
{
    const Bytes notJpeg { 0x12, 0x34, 0x56 };
    const Bytes empty;
    try {
        TJPEGRowReader reader(notJpeg.data(), notJpeg.size());
        ADD_FAILURE() << "accepted";
    } catch (const EJPEG& e) {
        EXPECT_STREQ(e.what(), "JPEG error #53");
    }
    try {
        TJPEGRowReader reader(empty.data(), empty.size());
        ADD_FAILURE() << "accepted";
    } catch (const EJPEG& e) {
        EXPECT_STREQ(e.what(), "JPEG error #42");
    }
}

// Warnings of a damaged stream are kept only when asked for: the window's
// decoding neither counts nor words them.
TEST(RowReader, KeepsWarningsOnlyWhenAsked)
{
    const Bytes cut = CutOff(MakeJpeg(64, 64, Stored::YCbCr, Quarters));
    for (const bool keep : { false, true }) {
        SCOPED_TRACE(keep ? "kept" : "dropped");
        TJPEGRowReader reader(cut.data(), cut.size(), keep);
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(reader.Width()) * 3 * 64);
        std::vector<std::uint8_t*> targets;
        for (int y = 0; y < 64; ++y)
            targets.push_back(rows.data() + static_cast<std::size_t>(y) * reader.Width() * 3);
        // All 64 rows are read, as the missing data is noticed only when decoding reaches it. The
        // cut stream is a warning and not an error, so this call returns in both runs.
        reader.ReadRows(targets.data(), 64);
        EXPECT_EQ(reader.Warnings() > 0, keep);
        EXPECT_EQ(reader.FirstWarning(), keep ? "Premature end of JPEG file" : "");
    }
}

// A codec error keeps the window's message and carries libjpeg's wording.
TEST(CodecErrors, CarryLibjpegsWordsBesideTheNumber)
{
    const Bytes png { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    try {
        TJPEGImage jpeg;
        jpeg.ReadJpegData(png.data(), png.size());
        ADD_FAILURE() << "accepted";
    } catch (const EJPEGCodec& e) {
        EXPECT_STREQ(e.what(), "JPEG error #53");
        EXPECT_EQ(e.CodecText(), "Not a JPEG file: starts with 0x89 0x50");
    }
    try {
        // The limit check raises the same exception type as the codec, so callers can read
        // CodecText here too. The limit in the text is the one passed in, and 65501 is the
        // smallest height that breaks it.
        SplitByHeight({ { 1, 65501 } }, 65500);
        ADD_FAILURE() << "accepted";
    } catch (const EJPEGCodec& e) {
        EXPECT_EQ(e.CodecText(), "Maximum supported image dimension is 65500 pixels");
    }
}

TEST(InMemoryReader, ReadsAsTheFileReaderDoes)
{
    const TempFolder folder;
    const Bytes stream = MakeJpeg(21, 13, Stored::YCbCr, Quarters);
    WriteBytes(folder.Path("a.jpg"), stream);
    TJPEGImage fromFile, fromMemory;
    fromFile.ReadJpegFile(folder.Path("a.jpg"));
    fromMemory.ReadJpegData(stream.data(), stream.size());
    EXPECT_EQ(fromMemory.Width(), 21);
    EXPECT_EQ(fromMemory.Height(), 13);
    TBitmap a, b;
    fromFile.CopyToBitmap(a);
    fromMemory.CopyToBitmap(b);
    // This must stop the test on a mismatch, since memcmp would otherwise read past the end of the
    // smaller bitmap.
    ASSERT_EQ(a.ImageSize(), b.ImageSize());
    EXPECT_EQ(std::memcmp(a.Bits(), b.Bits(), a.ImageSize()), 0);

    // Only the two-byte start marker of a JPEG: the stream begins correctly and then ends, so the
    // number differs from the 53 given for bytes that are not a JPEG.
    const Bytes bad { 0xFF, 0xD8 };
    TJPEGImage refused;
    try {
        refused.ReadJpegData(bad.data(), bad.size());
        ADD_FAILURE() << "accepted";
    } catch (const EJPEG& e) {
        EXPECT_STREQ(e.what(), "JPEG error #51");
    }
}

} // namespace
