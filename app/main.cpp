#include "app/Unit1.h"

#include "platform/Application.h"

#include "resources/picmerge_icon.xpm"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QTranslator>
#include <csignal>

int main(int argc, char** argv)
{
    // A file size limit makes a save fail with an error box instead of ending
    // the program and losing the pictures collected.
    std::signal(SIGXFSZ, SIG_IGN);
    // A connection that drops (the scanning worker's, say) gives an error to
    // whoever writes to it, never the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Qt takes its own options (-platform, -style, ...); the program reads no
    // arguments of its own, and whatever else is given is ignored.
    QApplication qt(argc, argv);

    // The file dialogs and the error box's button speak the desktop's language.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale::system(), "qt", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);

    TApplication application;
    application.Initialize();
    application.SetTitle(kAppTitle);
    // The installed icon where the desktop has it, and the desktop entry's
    // name, so that a Wayland desktop matches the window to its menu entry.
    QApplication::setWindowIcon(QIcon::fromTheme(PICMERGE_APP_ID, QIcon(QPixmap(picmerge_icon_xpm))));
    QGuiApplication::setDesktopFileName(PICMERGE_APP_ID);

    auto* form = new TForm1();
    form->show();
    application.Run();

    Pictures.clear();
    delete form;
    return 0;
}
