#include "platform/Image.h"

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
    if (out.isNull() || picture.Empty()) {
        out.fill(Qt::white);
        return out;
    }
    const int vw = size.width(), vh = size.height();
    const long long pw = picture.Width(), ph = picture.Height();
    std::vector<int> columns(static_cast<std::size_t>(vw));
    for (int x = 0; x < vw; ++x)
        columns[static_cast<std::size_t>(x)] = static_cast<int>((x * pw) / vw);

    std::vector<QRgb> lut(256, qRgb(0, 0, 0));
    const auto& palette = picture.Palette();
    for (std::size_t i = 0; i < palette.size() && i < 256; ++i)
        lut[i] = qRgb(palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue);
    if (picture.PixelFormat() == TPixelFormat::pf1bit && palette.empty())
        lut[1] = qRgb(255, 255, 255);

    for (int y = 0; y < vh; ++y) {
        const std::uint8_t* src = picture.ScanLine(static_cast<int>((y * ph) / vh));
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        switch (picture.PixelFormat()) {
        case TPixelFormat::pf24bit:
            for (int x = 0; x < vw; ++x) {
                const std::uint8_t* p = src + 3 * columns[static_cast<std::size_t>(x)];
                dst[x] = qRgb(p[2], p[1], p[0]);
            }
            break;
        case TPixelFormat::pf8bit:
            for (int x = 0; x < vw; ++x)
                dst[x] = lut[src[columns[static_cast<std::size_t>(x)]]];
            break;
        case TPixelFormat::pf1bit:
            for (int x = 0; x < vw; ++x) {
                const int c = columns[static_cast<std::size_t>(x)];
                dst[x] = lut[(src[c / 8] >> (7 - c % 8)) & 1u];
            }
            break;
        }
    }
    return out;
}
