// The program's window with the source's dialog open over it, against SANE's
// test device, saved as a PNG: ready, and (with a second name) scanning. Run under a display (xvfb-run) with
// SANE_CONFIG_DIR naming the test backend, from beside libtwain_32.so.
#include "app/Unit1.h"

#include "platform/Application.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s READY.png [SCANNING.png]\n", argv[0]);
        return 2;
    }
    QApplication qt(argc, argv);
    // Not the user's remembered settings.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    TApplication application;
    application.Initialize();
    application.SetTitle(kAppTitle);
    auto* form = new TForm1();
    // Room on the left for the dialog, which is wider than the window.
    form->move(200, 40);
    form->show();
    QTest::qWait(200);
    QTest::mouseClick(form->Button6, Qt::LeftButton);
    auto* dialog = form->findChild<QDialog*>("SourceDialog");
    if (!dialog) {
        std::fprintf(stderr, "no dialog: is libtwain_32.so beside this program?\n");
        return 1;
    }
    auto* scan = dialog->findChild<QPushButton*>("scanButton");
    if (!QTest::qWaitFor([scan] { return scan->isEnabled(); }, 30000)) {
        std::fprintf(stderr, "the dialog found no device: is SANE_CONFIG_DIR set?\n");
        return 1;
    }
    auto* source = dialog->findChild<QComboBox*>("sourceCombo");
    source->setCurrentIndex(source->findText("自动进纸器"));
    emit source->activated(source->currentIndex());
    QTest::qWait(1000);
    const auto grab = [&](const char* name) {
        const QRect area = form->frameGeometry().united(dialog->frameGeometry()).adjusted(-20, -20, 20, 20);
        const QPixmap shot
            = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        return shot.save(QString::fromLocal8Bit(name));
    };
    bool saved = grab(argv[1]);
    if (saved && argc > 2) {
        QTest::mouseClick(scan, Qt::LeftButton);
        auto* page = dialog->findChild<QLabel*>("pageLabel");
        if (QTest::qWaitFor([page] { return page->text() == "正在扫描第 2 页"; }, 60000)) {
            // Halfway through the page.
            auto* bar = dialog->findChild<QProgressBar*>("progressBar");
            if (!QTest::qWaitFor([bar] { return bar->value() >= 400; }, 30000))
                std::fprintf(stderr, "the page did not get halfway in 30 s; taken as it is\n");
            saved = grab(argv[2]);
            QTest::mouseClick(dialog->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
            if (!QTest::qWaitFor([form] { return PictureCount > 0; }, 10000))
                std::fprintf(stderr, "no page reached the window within 10 s of cancelling\n");
        } else {
            // What the window shows instead, and the window closed in order all the same.
            std::fprintf(stderr, "the second page did not start: is the test device reading slowly?\n");
            grab(argv[2]);
            saved = false;
        }
    }
    if (QPointer<QDialog> open = form->findChild<QDialog*>("SourceDialog"))
        open->close();
    QTest::qWait(200);
    delete form;
    return saved ? 0 : 1;
}
