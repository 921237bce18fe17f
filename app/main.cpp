#include "CommandLine.h"
#include "Unit1.h"

#include "platform/Application.h"

#include "resources/picmerge_icon.xpm"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifndef PICMERGE_VERSION
#define PICMERGE_VERSION "0"
#endif

int main(int argc, char** argv)
{
    // A file size limit makes a save fail with an error box instead of ending
    // the program and losing the pictures collected.
    std::signal(SIGXFSZ, SIG_IGN);
    // A connection that drops (the scanning worker's, say) gives an error to
    // whoever writes to it, never the end of the program.
    std::signal(SIGPIPE, SIG_IGN);

    // Answered before Qt starts: they need no display.
    switch (commandline::EarlyAction({ argv + 1, argv + argc })) {
    case commandline::Early::Help:
        std::fputs(commandline::kUsage, stdout);
        return 0;
    case commandline::Early::Version:
        std::puts("picmerge " PICMERGE_VERSION);
        return 0;
    case commandline::Early::Run:
        break;
    }

    // Qt takes its own options (-platform, -style, ...) out of argv.
    QApplication qt(argc, argv);
    std::error_code ec;
    const commandline::Files given
        = commandline::ParseFiles({ argv + 1, argv + argc }, std::filesystem::current_path(ec).string());
    if (!given.error.empty() || ec) {
        std::fprintf(stderr, "picmerge: %s\nTry 'picmerge --help'.\n",
            ec ? "the current folder cannot be read" : given.error.c_str());
        return 2;
    }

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
    // ~/.config/picmerge/folders.conf, beside the scanner's settings.
    form->KeepFoldersIn(QFile::encodeName(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/picmerge/folders.conf")
                            .toStdString());
    form->show();
    // Once the window is up, so that an error box has it to stand over.
    if (!given.files.empty())
        QTimer::singleShot(0, form, [form, files = given.files] { form->ImportFiles(files); });
    application.Run();

    Pictures.clear();
    delete form;
    return 0;
}
