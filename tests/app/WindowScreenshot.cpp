// Draws the main window, with a few pictures collected, into a PNG file.
#include "app/Unit1.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <cstdio>

// Paints one synthetic picture in memory, appends it twice to a real form and saves a grab of that
// form under the name given; it returns 2 without a name and 1 when saving fails.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    QApplication qt(argc, argv);
    TApplication application;
    application.Initialize();
    application.SetTitle(kAppTitle);
    TForm1 form;
    TBitmap picture(240, 320, TPixelFormat::pf24bit);
    for (int y = 0; y < 320; ++y)
        for (int x = 0; x < 240; ++x) {
            std::uint8_t* p = picture.ScanLine(y) + 3 * x;
            // No channel wraps in its byte: over 320 rows and 240 columns they run 200 to 94, 120
            // to 199 and 60 to 139.
            p[0] = static_cast<std::uint8_t>(200 - y / 3); // sky to ground
            p[1] = static_cast<std::uint8_t>(120 + y / 4);
            p[2] = static_cast<std::uint8_t>(60 + x / 3);
        }
    picture.Canvas().FillRect({ 60, 60, 180, 260 }, clWhite);
    picture.Canvas().FillRect({ 75, 80, 165, 90 }, 0x404040);
    picture.Canvas().FillRect({ 75, 100, 150, 110 }, 0x404040);
    picture.Canvas().FillRect({ 75, 120, 160, 130 }, 0x404040);
    form.AppendPicture(&picture);
    form.AppendPicture(&picture);
    form.show();
    QApplication::processEvents();
    const QPixmap shot = form.grab();
    // QApplication has already taken its own options out of argv, so with "-platform offscreen
    // out.png" argv[1] is out.png here.
    return shot.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
