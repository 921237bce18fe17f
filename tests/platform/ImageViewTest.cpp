/*
 * Checks that a bitmap is stretched to the size asked for, that palette and one-bit pixels come
 * out in their colours, and that a TImage shows a picture without copying its pixels.
 */
#include "platform/Image.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(ImageView, StretchesToTheWholeAreaWithoutKeepingTheAspect)
{
    // Left half red, right half blue; two rows, top green.
    TBitmap picture = SolidBitmap(2, 2, 0x0000FF);
    // A row holds blue, green and red bytes for each pixel, so index 3 is the second pixel's blue
    // and index 5 its red.
    picture.ScanLine(1)[3] = 0xFF; // bottom-right blue
    picture.ScanLine(1)[5] = 0;
    picture.ScanLine(0)[0] = 0; // top-left green
    picture.ScanLine(0)[1] = 0xFF;
    picture.ScanLine(0)[2] = 0;
    const QImage shown = RenderStretched(picture, QSize(10, 4));
    // From 2x2 to 10x4 each source pixel covers 5 by 2, so x = 4 and x = 5 lie on either side of a
    // hard edge.
    EXPECT_EQ(shown.pixel(0, 0), qRgb(0, 255, 0));
    EXPECT_EQ(shown.pixel(4, 1), qRgb(0, 255, 0));
    EXPECT_EQ(shown.pixel(5, 0), qRgb(255, 0, 0));
    EXPECT_EQ(shown.pixel(9, 3), qRgb(0, 0, 255));
    EXPECT_EQ(shown.pixel(0, 2), qRgb(255, 0, 0));
}

TEST(ImageView, PalettePicturesShowTheirColours)
{
    TBitmap grey(1, 1, TPixelFormat::pf8bit);
    grey.SetPalette(std::vector<TRGBQuad>(256, TRGBQuad { 30, 20, 10, 0 }));
    EXPECT_EQ(RenderStretched(grey, QSize(3, 3)).pixel(2, 2), qRgb(10, 20, 30));
    TBitmap mono(1, 1, TPixelFormat::pf1bit);
    // The highest bit is the leftmost pixel.
    mono.ScanLine(0)[0] = 0x80;
    EXPECT_EQ(RenderStretched(mono, QSize(2, 2)).pixel(1, 1), qRgb(255, 255, 255));
}

TEST(ImageView, ShowingAPictureSharesItsPixels)
{
    const TBitmap big = SolidBitmap(4000, 3000, clWhite);
    TImage view;
    view.resize(311, 383);
    // Read before the picture is set, so a copy made while setting or painting it would show.
    const auto before = TBitmap::DetachCount();
    view.SetPicture(big);
    EXPECT_TRUE(view.Picture().SharesPixelsWith(big));
    (void)view.grab();
    EXPECT_EQ(TBitmap::DetachCount(), before);
}

} // namespace
