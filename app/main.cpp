#include "Unit1.h"

#include "platform/Application.h"

#include "resources/picmerge_icon.xpm"

#include <QApplication>
#include <QIcon>
#include <QPixmap>

int main(int, char** argv)
{
    // The program takes no command line; Qt sees only the program's name.
    int qtArgc = 1;
    char* qtArgv[] = { argv[0], nullptr };
    QApplication qt(qtArgc, qtArgv);

    TApplication application;
    application.Initialize();
    application.SetTitle(kAppTitle);
    QApplication::setWindowIcon(QIcon(QPixmap(picmerge_icon_xpm)));

    auto* form = new TForm1();
    form->show();
    application.Run();

    Pictures.clear();
    delete form;
    return 0;
}
