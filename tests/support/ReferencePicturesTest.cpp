// The references the picture tests compare with are what they claim to be:
// sane-frames' pictures are scanimage's wherever scanimage serves, and SANE's
// 1-bit colour pattern is the stripes the test device is known to draw.
#include "support/TestDevice.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

RgbImage Rgb(int width, int height, std::vector<std::uint8_t> rgb)
{
    return RgbImage { width, height, std::move(rgb) };
}

std::vector<std::uint8_t> Text(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(ReadPnm, ReadsWhatScanimageWrites)
{
    // PBM: 1 is black, rows padded to a byte.
    std::vector<std::uint8_t> pbm = Text("P4\n# SANE data follows\n3 2\n");
    pbm.insert(pbm.end(), { 0b10100000, 0b01000000 });
    EXPECT_EQ(ReadPnm(pbm.data(), pbm.size()),
        Rgb(3, 2, { 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255 }));
    // 16 bits, high byte first.
    std::vector<std::uint8_t> ppm = Text("P6\n1 1\n65535\n");
    ppm.insert(ppm.end(), { 0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF });
    EXPECT_EQ(ReadPnm(ppm.data(), ppm.size()), Rgb(1, 1, { 0x12, 0xAB, 0x00 }));
    std::vector<std::uint8_t> pgm = Text("P5 2 1 255\n");
    pgm.insert(pgm.end(), { 7, 200 });
    EXPECT_EQ(ReadPnm(pgm.data(), pgm.size()), Rgb(2, 1, { 7, 7, 7, 200, 200, 200 }));
    // Cut short: nothing.
    pgm.pop_back();
    EXPECT_EQ(ReadPnm(pgm.data(), pgm.size()).width, 0);
}

class SaneFrames : public ::testing::TestWithParam<PictureCase> { };

// Wherever scanimage writes the picture, sane-frames' frames make the same.
TEST_P(SaneFrames, MakeScanimagesPicture)
{
    const RgbImage expected = ExpectedPicture(GetParam());
    ASSERT_GT(expected.width, 0);
    EXPECT_TRUE(FramesToRgb(ReadSaneFrames("test:0")) == expected);
}

std::vector<PictureCase> ScanimageServes()
{
    std::vector<PictureCase> cases;
    for (const PictureCase& c : PictureCases())
        if (c.cropTo == 0)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(TestDevice, SaneFrames, ::testing::ValuesIn(ScanimageServes()),
    [](const ::testing::TestParamInfo<PictureCase>& p) { return p.param.name; });

// The test device's 1-bit colour pattern is stripes of the eight colours
// in the order of their bits: black, blue, green, cyan, red, magenta,
// yellow, white.
TEST(SaneFrames, MakeTheKnownStripesOfOneBitColour)
{
    SaneTestFolder();
    TestDeviceSetup setup;
    setup.mode = "Color";
    setup.depth = 1;
    setup.brX = 200;
    ConfigureTestDevice(setup);
    const RgbImage picture = FramesToRgb(ReadSaneFrames("test:0"));
    ConfigureTestDevice({});
    ASSERT_GT(picture.width, 0);
    std::vector<std::vector<int>> stripes;
    for (int x = 0; x < picture.width; ++x) {
        const std::vector<int> colour(picture.At(x, 0), picture.At(x, 0) + 3);
        if (stripes.empty() || stripes.back() != colour)
            stripes.push_back(colour);
    }
    stripes.resize(8);
    EXPECT_EQ(stripes,
        (std::vector<std::vector<int>> { { 0, 0, 0 }, { 0, 0, 255 }, { 0, 255, 0 }, { 0, 255, 255 }, { 255, 0, 0 },
            { 255, 0, 255 }, { 255, 255, 0 }, { 255, 255, 255 } }));
}

// JPEG's loss is measured on the reference itself: libjpeg's own encoding
// is within it, a picture of another size or with its colours moved is not.
TEST(WithinJpegLoss, ForgivesJpegAndNothingElse)
{
    RgbImage picture { 40, 24, {} };
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            picture.rgb.insert(picture.rgb.end(),
                { std::uint8_t(x < 20 ? 230 : 20), std::uint8_t(y * 10), std::uint8_t(x < 20 ? 10 : 250) });
    EXPECT_TRUE(WithinJpegLoss(LibjpegDecode(LibjpegEncode(picture, 90)), picture));
    EXPECT_FALSE(WithinJpegLoss(RedAndBlueExchanged(picture), picture));
    EXPECT_FALSE(WithinJpegLoss(UpsideDown(picture), picture));
    EXPECT_FALSE(WithinJpegLoss(Mirrored(picture), picture));
    EXPECT_FALSE(WithinJpegLoss(RgbImage { 40, 23, std::vector<std::uint8_t>(40 * 23 * 3) }, picture));
    // Black and white: one pixel on the wrong side fails, however small the
    // mean it moves.
    RgbImage blackAndWhite { 32, 32, std::vector<std::uint8_t>(32 * 32 * 3, 255) };
    for (int x = 0; x < 16; ++x)
        std::fill_n(blackAndWhite.At(x, 3), 3, 0);
    RgbImage onePixel = blackAndWhite;
    std::fill_n(onePixel.At(31, 31), 3, 0);
    EXPECT_TRUE(WithinJpegLoss(onePixel, blackAndWhite));
    EXPECT_FALSE(WithinJpegLoss(onePixel, blackAndWhite, true));
}

} // namespace
