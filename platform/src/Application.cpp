/*
 * Runs the Qt event loop, holds the colour depth the process works with, and shows errors to the
 * user. The first TApplication built becomes the global Application, with a depth of 24 until
 * Initialize finds a screen that reports another. HandleException turns an exception into text and
 * passes it through ShowException to the presenter, a modal box unless another was set.
 */
#include "platform/Application.h"

#include "platform/Display.h"
#include "platform/Exceptions.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QString>
#include <new>

TApplication* Application = nullptr;

namespace {
void ShowStandardBox(const std::string& text, const std::string& caption)
{
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
        QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName("ErrorBox");
    box.exec();
}
} // namespace

TApplication::TApplication()
    : presenter_(ShowStandardBox)
{
    // A later object leaves the pointer and the depth alone; the destructor makes the matching
    // check, so destroying such an object resets neither.
    if (!Application) {
        Application = this;
        display::SetStartupColorDepth(24);
    }
}

TApplication::~TApplication()
{
    if (Application == this) {
        Application = nullptr;
        display::SetStartupColorDepth(24);
    }
}

void TApplication::Initialize()
{
    int bits = 24;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const int depth = screen->depth();
        if (depth > 0)
            bits = depth;
    }
    display::SetStartupColorDepth(bits);
}

// One value for the whole process, so that code without widgets reads it too.
int TApplication::ScreenColorDepth() const
{
    return display::StartupColorDepth();
}

int TApplication::Run()
{
    // A Terminate that came before Run is remembered in terminated_, and the loop is then not
    // entered.
    if (terminated_)
        return 0;
    running_ = true;
    const int code = QApplication::exec();
    running_ = false;
    return code;
}

void TApplication::Terminate()
{
    terminated_ = true;
    // Outside the loop Qt's exit would not be forgotten: the next modal
    // dialog's loop would return at once.
    if (running_)
        QCoreApplication::exit(0);
}

void TApplication::SetErrorPresenter(ErrorPresenter presenter)
{
    presenter_ = presenter ? std::move(presenter) : ErrorPresenter(ShowStandardBox);
}

std::string TApplication::ErrorBoxText(const std::string& message)
{
    const QString text = QString::fromStdString(message);
    // Compares the last character with "." by code value: "Disk full" becomes "Disk full.", while
    // "Done." and "Stop!" stay as they are.
    if (!text.isEmpty() && text.back() > QChar(u'.'))
        return message + ".";
    return message;
}

void TApplication::ShowException(const std::string& message)
{
    presenter_(ErrorBoxText(message), title_);
}

void TApplication::HandleException(std::exception_ptr error)
{
    std::string message;
    try {
        // Rethrown to sort it by type; bad_alloc must be caught before its base std::exception.
        // The pointer must not be null.
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        message = "Out of memory";
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown error";
    }
    ShowException(message);
}
