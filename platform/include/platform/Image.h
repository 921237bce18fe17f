#pragma once

#include "platform/Bitmap.h"

#include <QImage>
#include <QWidget>

// An image view: holds its own (shared) copy of one picture and stretches it
// over its whole area, aspect ratio not kept. Painting samples the picture at
// the view's own pixels, so it costs in proportion to the view, never to the
// picture.
class TImage : public QWidget {
    Q_OBJECT
public:
    explicit TImage(QWidget* parent = nullptr);

    const TBitmap& Picture() const { return picture_; }
    void SetPicture(const TBitmap& picture);
    void ClearPicture() { SetPicture(TBitmap()); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TBitmap picture_;
};

// `picture` stretched to `size` by nearest-neighbour sampling, RGB32.
QImage RenderStretched(const TBitmap& picture, QSize size);
