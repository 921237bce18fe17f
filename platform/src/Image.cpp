/*
 * Shows a bitmap stretched to fill a widget. SetPicture keeps the picture and asks for a repaint;
 * paintEvent then has RenderStretched build an image of the widget's size, which is drawn at the
 * origin. Nothing scaled is kept, so each paint samples the picture again.
 */
#include "platform/Image.h"

#include "platform/DibRows.h"

#include <QPainter>
#include <vector>

TImage::TImage(QWidget* parent)
    : QWidget(parent)
{
}

void TImage::SetPicture(const TBitmap& picture)
{
    picture_ = picture;
    update();
}

void TImage::paintEvent(QPaintEvent*)
{
    if (picture_.Empty())
        return; // the parent's background shows through
    QPainter painter(this);
    painter.drawImage(0, 0, RenderStretched(picture_, size()));
}

QImage RenderStretched(const TBitmap& picture, QSize size)
{
    QImage out(size, QImage::Format_RGB32);
    // Past this test both sizes are positive and there is a source pixel to sample.
    if (out.isNull() || picture.Empty()) {
        out.fill(Qt::white);
        return out;
    }
    const int vw = size.width(), vh = size.height();
    const long long pw = picture.Width(), ph = picture.Height();
    std::vector<int> columns(static_cast<std::size_t>(vw));
    // Nearest sampling, worked out once for all rows: 100 source pixels over 4 columns give 0, 25,
    // 50 and 75. The product is 64-bit, and x < vw keeps the result below pw.
    for (int x = 0; x < vw; ++x)
        columns[static_cast<std::size_t>(x)] = static_cast<int>((x * pw) / vw);

    // The rows as kept: a grey page shows without its 24-bit rows being made.
    const int bits = picture.StoredBitsPerPixel();
    const auto& palette = picture.StoredPalette();
    const DibLookup lookup = MakeDibLookup(palette.data(), palette.size(), bits);
    for (int y = 0; y < vh; ++y) {
        const std::uint8_t* src = picture.StoredLine(static_cast<int>((y * ph) / vh));
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < vw; ++x) {
            const TRGBQuad c = DibPixel(src, columns[static_cast<std::size_t>(x)], bits, lookup);
            dst[x] = qRgb(c.rgbRed, c.rgbGreen, c.rgbBlue);
        }
    }
    return out;
}
