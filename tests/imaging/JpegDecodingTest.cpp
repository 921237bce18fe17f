/*
 * Checks how TJPEGImage turns JPEG streams into bitmaps and what state it keeps between calls.
 * Streams come from MakeJpeg, go to a temporary folder, are read by ReadJpegFile and become a
 * TBitmap in CopyToBitmap. One group compares a few sample colours loosely, a second compares each
 * pixel with ReferenceDecoding, and the rest look at palettes, cut-off input and the sharing of
 * pixels. The pixel format follows a program-wide display depth, so tests that depend on it put a
 * ScreenDepth in place before they create the TJPEGImage.
 */
#include "imaging/JpegImage.h"

#include "support/JpegFixtures.h"

#include "platform/Application.h"
#include "platform/TestSeams.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The display depth the program found at start-up, for one scope.
class ScreenDepth {
public:
    // The old depth is read in the initializer list, before the body replaces it, so the
    // destructor can put it back even when an ASSERT leaves the test early.
    explicit ScreenDepth(int bits)
        : saved_(Application->ScreenColorDepth())
    {
        display::SetStartupColorDepth(bits);
    }
    ~ScreenDepth() { display::SetStartupColorDepth(saved_); }

private:
    int saved_;
};

// Goes through a real file, since that is how the class gets its stream. The returned bitmap
// outlives the TJPEGImage it came from, and errors from reading or decoding pass on to the caller.
TBitmap Decode(const Bytes& stream, const TempFolder& folder)
{
    WriteBytes(folder.Path("in.jpg"), stream);
    TJPEGImage jpeg;
    jpeg.ReadJpegFile(folder.Path("in.jpg"));
    TBitmap bitmap;
    jpeg.CopyToBitmap(bitmap);
    return bitmap;
}

// Every quarter's colour, looked at away from the edges between them.
void ExpectQuarters(const TBitmap& bitmap, const Pattern& pattern, int tolerance)
{
    const int w = bitmap.Width(), h = bitmap.Height();
    // Samples lie at one and three quarters of each side: 64 by 48 gives x 16 and 48, y 12 and 36.
    // With a side of 1 both factors give 0, so the samples fall on the same pixel.
    for (const int fy : { 1, 3 }) {
        for (const int fx : { 1, 3 }) {
            const int x = w * fx / 4, y = h * fy / 4;
            const TColor want = pattern(x, y, w, h);
            const TColor got = bitmap.Pixel(x, y);
            EXPECT_LE(ChannelDistance(got, want), tolerance)
                << "at " << x << "," << y << " got " << ColourText(got) << " want " << ColourText(want);
        }
    }
}

struct DecodeCase {
    const char* title;
    int width, height;
    Stored stored;
    bool progressive;
    // Bits per pixel set through ScreenDepth; 8 makes even a colour stream come out with a
    // palette.
    int displayBits;
    TPixelFormat format;
};

// GoogleTest finds this by name and uses it to show the parameter in its output instead of the raw
// bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.title;
}

class Decoding : public ::testing::TestWithParam<DecodeCase> { };

TEST_P(Decoding, GivesTheFullPictureInItsFormatWithItsTrueColours)
{
    const DecodeCase& c = GetParam();
    ScreenDepth depth(c.displayBits);
    // A grey stream has no colour to give back, so it is both made from and compared with a grey
    // pattern.
    const Pattern pattern = c.stored == Stored::Grey ? Pattern(GreyQuarters) : Pattern(Quarters);
    TempFolder folder;
    const TBitmap bitmap = Decode(MakeJpeg(c.width, c.height, c.stored, pattern, c.progressive), folder);
    // The size has to be checked on its own: ExpectQuarters takes its sample points from the
    // bitmap's own size, so it could pass on a picture that was scaled.
    ASSERT_EQ(bitmap.Width(), c.width);
    ASSERT_EQ(bitmap.Height(), c.height);
    EXPECT_EQ(bitmap.PixelFormat(), c.format);
    if (c.format == TPixelFormat::pf8bit) {
        EXPECT_GE(bitmap.Palette().size(), 2u);
        EXPECT_LE(bitmap.Palette().size(), 236u);
    } else {
        EXPECT_TRUE(bitmap.Palette().empty());
    }
    // Quantizing to a palette dithers, so it is allowed further off.
    ExpectQuarters(bitmap, pattern, c.format == TPixelFormat::pf8bit ? 48 : 24);
}

// The titles become part of the test names, so they must be unique and hold just letters, digits
// and underscores. Grey streams expect pf8bit even on a 24-bit display, while 16 bits already give
// pf24bit.
INSTANTIATE_TEST_SUITE_P(Streams, Decoding,
    ::testing::Values(DecodeCase { "baseline", 64, 48, Stored::YCbCr, false, 24, TPixelFormat::pf24bit },
        DecodeCase { "progressive", 64, 48, Stored::YCbCr, true, 24, TPixelFormat::pf24bit },
        DecodeCase { "greyscale", 64, 48, Stored::Grey, false, 24, TPixelFormat::pf8bit },
        DecodeCase { "progressive_greyscale", 40, 40, Stored::Grey, true, 24, TPixelFormat::pf8bit },
        DecodeCase { "stored_as_rgb", 64, 48, Stored::Rgb, false, 24, TPixelFormat::pf24bit },
        DecodeCase { "cmyk_adobe_inverted", 64, 48, Stored::CmykAdobe, false, 24, TPixelFormat::pf24bit },
        DecodeCase { "cmyk_plain", 64, 48, Stored::CmykPlain, false, 24, TPixelFormat::pf24bit },
        DecodeCase { "ycck", 64, 48, Stored::YcckAdobe, false, 24, TPixelFormat::pf24bit },
        DecodeCase { "one_pixel", 1, 1, Stored::YCbCr, false, 24, TPixelFormat::pf24bit },
        DecodeCase { "one_pixel_wide", 1, 40, Stored::YCbCr, false, 24, TPixelFormat::pf24bit },
        DecodeCase { "one_pixel_high", 40, 1, Stored::YCbCr, false, 24, TPixelFormat::pf24bit },
        DecodeCase { "odd_size", 37, 23, Stored::YCbCr, false, 24, TPixelFormat::pf24bit },
        DecodeCase { "eight_bit_display", 64, 48, Stored::YCbCr, false, 8, TPixelFormat::pf8bit },
        DecodeCase { "eight_bit_display_progressive", 64, 48, Stored::YCbCr, true, 8, TPixelFormat::pf8bit },
        DecodeCase { "eight_bit_display_rgb", 64, 48, Stored::Rgb, false, 8, TPixelFormat::pf8bit },
        DecodeCase { "sixteen_bit_display", 64, 48, Stored::YCbCr, false, 16, TPixelFormat::pf24bit }),
    [](const ::testing::TestParamInfo<DecodeCase>& param) { return std::string(param.param.title); });

// Decoding uses a palette when the display had 8 bits per pixel or fewer.
TEST(DecodeDepth, FollowsTheDisplayDepthFoundAtStartUp)
{
    // The pairs 8 and 15 stand on both sides of the limit between palette and true colour.
    const struct {
        int bits;
        TJPEGPixelFormat format;
    } cases[] = {
        { 1, TJPEGPixelFormat::jf8Bit },
        { 4, TJPEGPixelFormat::jf8Bit },
        { 8, TJPEGPixelFormat::jf8Bit },
        { 15, TJPEGPixelFormat::jf24Bit },
        { 16, TJPEGPixelFormat::jf24Bit },
        { 32, TJPEGPixelFormat::jf24Bit },
    };
    for (const auto& c : cases) {
        ScreenDepth depth(c.bits);
        EXPECT_EQ(TJPEGImage().Settings().PixelFormat, c.format) << c.bits;
    }
}

// ---- Pixels equal to libjpeg's own decoding with the required settings -------

// Far more than 236 colours, changing smoothly and in steps.
TColor ManyColours(int x, int y, int w, int h)
{
    // Needs w and h of at least 2, or the division is by zero. The ramp runs from 0 to exactly
    // 255: with w = 61, x = 30 gives 30 * 255 / 60 = 127.
    const unsigned r = static_cast<unsigned>(x * 255 / (w - 1));
    const unsigned g = static_cast<unsigned>(y * 255 / (h - 1));
    // Blue wraps round and so makes the steps: x = 36, y = 1 gives 252 + 13 = 265, which becomes
    // 9.
    const unsigned b = static_cast<unsigned>((x * 7 + y * 13) % 256);
    return r | g << 8 | b << 16;
}

TColor GreyRamp(int x, int y, int w, int h)
{
    // The diagonal sum reaches w + h - 2 in the last corner, which gives 255. The multiplication
    // copies the grey byte into the three channels, so 0x80 becomes 0x808080.
    return static_cast<TColor>((x + y) * 255 / (w + h - 2)) * 0x010101u;
}

struct ReferenceCase {
    const char* title;
    Bytes stream;
    int displayBits;
};

void PrintTo(const ReferenceCase& c, std::ostream* os)
{
    *os << c.title;
}

class DecodedPixels : public ::testing::TestWithParam<ReferenceCase> { };

// Every pixel exactly libjpeg's, so a change of IDCT, smoothing, quantizer,
// colour count or dithering shows.
TEST_P(DecodedPixels, AreLibjpegsDecodingWithTheRequiredSettings)
{
    const ReferenceCase& c = GetParam();
    ScreenDepth depth(c.displayBits);
    TempFolder folder;
    const TBitmap bitmap = Decode(c.stream, folder);
    // The second argument asks the reference for a palette under the same limit of 8 bits that the
    // class is expected to use.
    const ReferencePicture want = ReferenceDecoding(c.stream, c.displayBits <= 8);
    ASSERT_EQ(bitmap.Width(), want.width);
    ASSERT_EQ(bitmap.Height(), want.height);
    EXPECT_EQ(static_cast<int>(bitmap.Palette().size()), want.colours);
    // Counts the differing pixels. The increment stands behind &&, so it runs for mismatches
    // alone; the first five are printed and the rest just counted, which keeps a wholly wrong
    // picture from flooding the output.
    int wrong = 0;
    for (int y = 0; y < want.height; ++y) {
        for (int x = 0; x < want.width; ++x) {
            if (bitmap.Pixel(x, y) != want.At(x, y) && wrong++ < 5)
                ADD_FAILURE() << "at " << x << "," << y << " got " << ColourText(bitmap.Pixel(x, y))
                              << " want " << ColourText(want.At(x, y));
        }
    }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodedPixels,
    ::testing::Values(ReferenceCase { "colour", MakeJpeg(61, 45, Stored::YCbCr, ManyColours), 24 },
        ReferenceCase { "colour_eight_bit_display", MakeJpeg(61, 45, Stored::YCbCr, ManyColours), 8 },
        ReferenceCase { "grey", MakeJpeg(53, 37, Stored::Grey, GreyRamp), 24 },
        // Cut off, so that block smoothing has coefficients to guess.
        ReferenceCase { "progressive", CutOff(MakeJpeg(64, 48, Stored::YCbCr, ManyColours, true)), 24 },
        ReferenceCase {
            "progressive_eight_bit_display", CutOff(MakeJpeg(64, 48, Stored::YCbCr, ManyColours, true)), 8 }),
    [](const ::testing::TestParamInfo<ReferenceCase>& param) { return std::string(param.param.title); });

TEST(DecodingGreyscale, PaletteHolds236GreysFromBlackToWhite)
{
    TempFolder folder;
    const TBitmap bitmap = Decode(MakeJpeg(32, 32, Stored::Grey, GreyQuarters), folder);
    const auto& palette = bitmap.Palette();
    ASSERT_EQ(palette.size(), 236u);
    // Adding 117, half of 235, before the division rounds to the nearest value: entry 1 is 372 /
    // 235 = 1, entry 117 is 29952 / 235 = 127, and entry 235 is 60042 / 235 = 255.
    for (std::size_t i = 0; i < palette.size(); ++i) {
        EXPECT_EQ(palette[i].rgbRed, palette[i].rgbGreen) << i;
        EXPECT_EQ(palette[i].rgbRed, palette[i].rgbBlue) << i;
        // Evenly spaced: entry i is i * 255 / 235, rounded.
        EXPECT_EQ(palette[i].rgbRed, (i * 255 + 117) / 235) << i;
    }
}

TEST(DecodingCutOff, DecodesAsFarAsTheStreamGoesAndFillsTheRestGrey)
{
    TempFolder folder;
    const Bytes whole = MakeJpeg(64, 64, Stored::YCbCr, Quarters);
    const Bytes cut = CutOff(whole);
    TBitmap bitmap;
    ASSERT_NO_THROW(bitmap = Decode(cut, folder));
    ASSERT_EQ(bitmap.Width(), 64);
    ASSERT_EQ(bitmap.Height(), 64);
    // This point lies in the first rows, which come before the cut, so it must have its true
    // colour. The next one is near the bottom right corner, where the data has run out, and must
    // be middle grey, 128 in each channel.
    EXPECT_LE(ChannelDistance(bitmap.Pixel(8, 4), Quarters(8, 4, 64, 64)), 24);
    EXPECT_LE(ChannelDistance(bitmap.Pixel(60, 62), 0x00808080), 4) << ColourText(bitmap.Pixel(60, 62));
}

// ---- States: what is kept, what is shared, what is converted ----------------

TEST(JpegStates, TakingABitmapSharesItAndEncodesNothing)
{
    TBitmap source(5, 3, TPixelFormat::pf8bit);
    source.SetPalette({ { 1, 2, 3, 0 }, { 200, 100, 50, 0 } });
    source.ScanLine(1)[2] = 1;
    TJPEGImage jpeg;
    jpeg.TakeBitmap(source);
    EXPECT_EQ(jpeg.Width(), 5);
    EXPECT_EQ(jpeg.Height(), 3);
    EXPECT_FALSE(jpeg.HasStream());
    EXPECT_TRUE(jpeg.HasBitmap());

    // Compared with its own later value and not with zero, as the count belongs to the class and
    // earlier writes may have raised it.
    const std::uint64_t detaches = TBitmap::DetachCount();
    TBitmap copy;
    jpeg.CopyToBitmap(copy);
    EXPECT_TRUE(copy.SharesPixelsWith(source));
    EXPECT_EQ(copy.PixelFormat(), TPixelFormat::pf8bit);
    EXPECT_EQ(copy.Palette(), source.Palette());
    EXPECT_EQ(TBitmap::DetachCount(), detaches);
    EXPECT_FALSE(jpeg.HasStream());

    // Changes to the source after the take do not reach the object.
    source.ScanLine(1)[2] = 0;
    // The object still gives 1 while the source now holds 0, so the write gave the source pixels
    // of its own.
    TBitmap again;
    jpeg.CopyToBitmap(again);
    EXPECT_EQ(again.ScanLine(1)[2], 1);
}

TEST(JpegStates, StreamIsDecodedOnceAndReadingStartsOver)
{
    TempFolder folder;
    // The two files differ in width, height and colour kind, so anything left over from the first
    // would show after the second read.
    WriteBytes(folder.Path("a.jpg"), MakeJpeg(24, 16, Stored::YCbCr, Quarters));
    WriteBytes(folder.Path("b.jpg"), MakeJpeg(10, 30, Stored::Grey, GreyQuarters));

    TJPEGImage jpeg;
    jpeg.ReadJpegFile(folder.Path("a.jpg"));
    // The size is known right after reading although no bitmap exists yet; decoding waits for
    // CopyToBitmap.
    EXPECT_TRUE(jpeg.HasStream());
    EXPECT_FALSE(jpeg.HasBitmap());
    EXPECT_EQ(jpeg.Width(), 24);
    EXPECT_EQ(jpeg.Height(), 16);
    // Two copies that share pixels show that the second call reused the decoded picture.
    TBitmap first, second;
    jpeg.CopyToBitmap(first);
    jpeg.CopyToBitmap(second);
    EXPECT_TRUE(first.SharesPixelsWith(second));
    EXPECT_TRUE(jpeg.HasStream());

    // Reading again drops the decoded picture.
    jpeg.ReadJpegFile(folder.Path("b.jpg"));
    EXPECT_FALSE(jpeg.HasBitmap());
    EXPECT_EQ(jpeg.Width(), 10);
    EXPECT_EQ(jpeg.Height(), 30);
    TBitmap third;
    jpeg.CopyToBitmap(third);
    EXPECT_EQ(third.Width(), 10);
    EXPECT_FALSE(third.SharesPixelsWith(first));

    // Taking a bitmap drops the stream.
    jpeg.TakeBitmap(first);
    EXPECT_FALSE(jpeg.HasStream());
    EXPECT_EQ(jpeg.Width(), 24);
}

} // namespace
