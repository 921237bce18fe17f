// The program's window with the source's dialog open over it, against SANE's
// test device, saved as a PNG. Run under a display (xvfb-run) with
// SANE_CONFIG_DIR naming the test backend, from beside libtwain_32.so.
#include "Unit1.h"

#include "platform/Application.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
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
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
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
    form->move(40, 40);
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
    QTest::qWait(300);
    const QRect area = form->frameGeometry().united(dialog->frameGeometry()).adjusted(-20, -20, 20, 20);
    const QPixmap shot
        = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const bool saved = shot.save(QString::fromLocal8Bit(argv[1]));
    dialog->close();
    QTest::qWait(200);
    delete form;
    return saved ? 0 : 1;
}
