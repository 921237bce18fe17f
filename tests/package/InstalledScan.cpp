// Preloaded (LD_PRELOAD) into the installed program by check-package.sh. Once
// the program's window is up it presses 从扫描仪导入图片, scans one page from
// the flatbed of SANE's test device in the scanner's dialog, and checks that
// the list then holds that page alone and that the manager library and our
// own libraries were loaded from the installed folder (PICMERGE_EXPECT_DIR). Then
// it closes the window, which ends the program. Any failure prints what was
// awaited and ends the program with status 1.
//
// It knows the program only by its widgets' names, so the program itself
// carries nothing for this test.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Fail(const QString& what)
{
    std::fprintf(stderr, "installed program: %s\n", qPrintable(what));
    std::fflush(stderr);
    std::_Exit(1);
}

template <class Done>
void WaitFor(const char* what, int seconds, Done done)
{
    const QDeadlineTimer deadline(seconds * 1000);
    while (!done()) {
        if (deadline.hasExpired())
            Fail(QString("waited %1 s for %2").arg(seconds).arg(what));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

QWidget* TopLevel(const char* name)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name && widget->isVisible())
            return widget;
    return nullptr;
}

// Our libraries as mapped into this process, each with the folder it came from.
QStringList OwnLibrariesOutside(const QString& folder)
{
    QFile maps("/proc/self/maps");
    if (!maps.open(QIODevice::ReadOnly))
        Fail("cannot read /proc/self/maps");
    QStringList outside;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString path = QString::fromLocal8Bit(line.mid(slash));
        const QString file = path.section('/', -1);
        if ((file == "libtwain_32.so" || file.startsWith("libplatform")) && !path.startsWith(folder + "/"))
            outside << path;
    }
    return outside;
}

bool Mapped(const QString& path)
{
    QFile maps("/proc/self/maps");
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(path.toLocal8Bit());
}

void Drive()
{
    const QString folder = qEnvironmentVariable("PICMERGE_EXPECT_DIR");
    if (folder.isEmpty())
        Fail("PICMERGE_EXPECT_DIR is not set");

    QWidget* form = nullptr;
    WaitFor("the main window", 30, [&form] { return (form = TopLevel("Form1")) != nullptr; });
    auto* button = form->findChild<QAbstractButton*>("Button6");
    auto* count = form->findChild<QLabel*>("Label1");
    if (!button || button->text() != QString::fromUtf8("从扫描仪导入图片") || !count)
        Fail("the window has no scan button or no picture counter");
    button->click();

    QDialog* dialog = nullptr;
    WaitFor("the scanner's dialog (is libtwain_32.so found?)", 30,
        [&dialog] { return (dialog = qobject_cast<QDialog*>(TopLevel("SourceDialog"))) != nullptr; });
    const QString manager = folder + "/libtwain_32.so";
    if (!Mapped(manager))
        Fail("the dialog is open, but not from " + manager);
    const QStringList outside = OwnLibrariesOutside(folder);
    if (!outside.isEmpty())
        Fail("libraries loaded from outside " + folder + ": " + outside.join(", "));

    auto* scan = dialog->findChild<QAbstractButton*>("scanButton");
    auto* source = dialog->findChild<QComboBox*>("sourceCombo");
    if (!scan || !source)
        Fail("the dialog has no scan button or no paper source");
    WaitFor("SANE's test device in the dialog (is SANE_CONFIG_DIR set?)", 60, [scan] { return scan->isEnabled(); });
    const int flatbed = source->findText(QString::fromUtf8("平板"));
    if (flatbed >= 0)
        source->setCurrentIndex(flatbed);
    scan->click();
    WaitFor("one scanned page in the window's list", 120, [count] { return count->text() == "1"; });
    WaitFor("the dialog to close after the scan", 30, [dialog] { return !dialog->isVisible(); });
    // Nothing else reached the list: the program reads no files from its
    // command line.
    QCoreApplication::processEvents();
    if (count->text() != "1")
        Fail(QString("the list holds %1 pictures after one scanned page").arg(count->text()));

    std::printf("scanned 1 page with %s\n", qPrintable(manager));
    std::fflush(stdout);
    form->close();
}

void Start()
{
    QTimer::singleShot(0, [] { Drive(); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(Start)
