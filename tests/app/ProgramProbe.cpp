// Preloaded (LD_PRELOAD) into the program by the tests that start it as a
// user or a file manager would. It answers every error box with OK, waits
// for the pictures given at start, and prints on standard output what a
// person would see, one line each:
//   box TEXT                 an error box, in the order shown
//   pictures COUNT SHOWN     the two counters once the pictures are in
//   view COLOUR COLOUR ...   the view at the middle of its four quarters
//                            (0xRRGGBB), to tell which picture is shown
//   open-folder FOLDER       where 从文件导入图片's dialog starts (then cancelled)
//   save-folder FOLDER       where 生成合并图片's dialog starts, when saving
//   done
// Then it joins the pictures into PICMERGE_PROBE_SAVE, which ends the
// program, or without it closes the window. Any failure prints what was
// awaited on standard error and ends the program with status 1, as does a
// program still running after 300 s.
//
//   PICMERGE_PROBE_PICTURES  the count to wait for
//   PICMERGE_PROBE_BOXES     the error boxes to wait for (0 if not set)
//   PICMERGE_PROBE_SAVE      the joined picture's file, typed in the dialog
//
// It knows the program only by its widgets' names.
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace {

int boxesAnswered = 0;

void Say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

[[noreturn]] void Fail(const QString& what)
{
    std::fprintf(stderr, "program probe: %s\n", qPrintable(what));
    std::fflush(stderr);
    std::_Exit(1);
}

// Runs `then` from the event loop once `done` holds. Polled from a timer, so
// that the program's own work (the files given at start) runs from the
// program's loop, not from inside the probe.
void When(const QString& what, int seconds, std::function<bool()> done, std::function<void()> then)
{
    auto* timer = new QTimer(qApp);
    auto deadline = std::make_shared<QDeadlineTimer>(seconds * 1000);
    QObject::connect(timer, &QTimer::timeout, [=] {
        if (done()) {
            timer->stop();
            timer->deleteLater();
            then();
        } else if (deadline->hasExpired()) {
            Fail(QString("waited %1 s for %2").arg(seconds).arg(what));
        }
    });
    timer->start(20);
}

QWidget* TopLevel(const char* name)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name && widget->isVisible())
            return widget;
    return nullptr;
}

int EnvNumber(const char* name)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : 0;
}

// Error boxes run loops of their own, inside the program's handlers: a timer
// answers them from whichever loop runs.
void AnswerErrorBoxes()
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(TopLevel("ErrorBox"));
        if (!box || !box->button(QMessageBox::Ok))
            return;
        Say("box " + box->text());
        ++boxesAnswered;
        box->button(QMessageBox::Ok)->click();
    });
    timer->start(20);
}

// Runs `answer` on the file dialog named `name` once it is open, from inside
// its loop; the button that opens it is pressed right after this returns.
void WhenDialogOpens(const char* name, std::function<void(QFileDialog*)> answer)
{
    When(
        QString("the dialog ") + name, 30,
        [name] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            return dialog && dialog->objectName() == name;
        },
        [answer] { answer(qobject_cast<QFileDialog*>(QApplication::activeModalWidget())); });
}

QString Colour(QRgb rgb)
{
    return QString("0x%1").arg(rgb & 0xFFFFFF, 6, 16, QChar('0'));
}

void Report(QWidget* form)
{
    auto* count = form->findChild<QLabel*>("Label1");
    auto* shown = form->findChild<QLabel*>("Label2");
    auto* view = form->findChild<QWidget*>("Image1");
    auto* open = form->findChild<QAbstractButton*>("Button1");
    auto* join = form->findChild<QAbstractButton*>("Button2");
    Say("pictures " + count->text() + " " + shown->text());

    const QImage seen = view->grab().toImage();
    QString colours = "view";
    for (const QPoint at : { QPoint(1, 1), QPoint(3, 1), QPoint(1, 3), QPoint(3, 3) })
        colours += " " + Colour(seen.pixel(at.x() * seen.width() / 4, at.y() * seen.height() / 4));
    Say(colours);

    WhenDialogOpens("OpenDialog", [](QFileDialog* dialog) {
        Say("open-folder " + dialog->directory().absolutePath());
        dialog->reject();
    });
    open->click();

    const QString save = qEnvironmentVariable("PICMERGE_PROBE_SAVE");
    if (save.isEmpty()) {
        Say("done");
        form->close();
        return;
    }
    WhenDialogOpens("SaveDialog", [save](QFileDialog* dialog) {
        Say("save-folder " + dialog->directory().absolutePath());
        // Typed into the name field, as a person does; selectFile would
        // leave a field that has the focus alone.
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (!name)
            Fail("the save dialog has no name field");
        name->setText(save);
        static_cast<QDialog*>(dialog)->accept(); // as the Save button does
        if (dialog->isVisible())
            Fail("the save dialog did not take " + save + ": " + dialog->selectedFiles().join(", "));
    });
    join->click();
    Say("done");
}

void Start()
{
    // Whatever holds the program up, it never outlives its test: a file
    // manager's launcher does not wait for it, so nobody else would end it.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(300));
        std::fprintf(stderr, "program probe: the program still runs after 300 s\n");
        std::_Exit(1);
    }).detach();
    AnswerErrorBoxes();
    When(
        "the main window", 30, [] { return TopLevel("Form1") != nullptr; },
        [] {
            QWidget* form = TopLevel("Form1");
            auto* count = form->findChild<QLabel*>("Label1");
            if (!count || !form->findChild<QLabel*>("Label2") || !form->findChild<QWidget*>("Image1")
                || !form->findChild<QAbstractButton*>("Button1")
                || !form->findChild<QAbstractButton*>("Button2"))
                Fail("the window lacks its counters, its view or its buttons");
            const QString pictures = QString::number(EnvNumber("PICMERGE_PROBE_PICTURES"));
            const int boxes = EnvNumber("PICMERGE_PROBE_BOXES");
            When(
                QString("%1 pictures and %2 error boxes").arg(pictures).arg(boxes), 120,
                [=] {
                    return count->text() == pictures && boxesAnswered >= boxes
                        && !QApplication::activeModalWidget();
                },
                [form] { Report(form); });
        });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(Start)
