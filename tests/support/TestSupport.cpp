/*
 * Lets a test stand in for the user: error boxes go to a recorder while it lives, and a timer
 * hands the next modal window to an action. Recorders do not nest, as the destructor clears the
 * presenter instead of restoring an earlier one.
 */
#include "support/TestSupport.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <memory>

ErrorBoxRecorder::ErrorBoxRecorder()
{
    Application->SetErrorPresenter([this](const std::string& text, const std::string& caption) {
        texts.push_back(text);
        captions.push_back(caption);
    });
}

ErrorBoxRecorder::~ErrorBoxRecorder()
{
    Application->SetErrorPresenter(nullptr);
}

TBitmap SolidBitmap(int width, int height, TColor colour)
{
    TBitmap bitmap(width, height, TPixelFormat::pf24bit);
    bitmap.Canvas().FillRect({ 0, 0, width, height }, colour);
    return bitmap;
}

void WhenModalOpens(std::function<void(QWidget*)> action)
{
    auto* timer = new QTimer();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before `action` runs, which may spin an event loop and let the timer fire
            // again.
            timer->stop();
            timer->deleteLater();
            action(modal);
        }
    });
    timer->start();
}
