#pragma once

// A TWAIN session with the real manager and its scanning worker, driven
// through the source's own dialog, over a window of the test's own: for
// tests of scanning as a user does it, against drivers of any kind.

#include "TwainSession.h"

#include "dsm/Manager.h"
#include "dsm/SourceDialog.h"
#include "worker/SaneApi.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// The most a test lets the window's event loop go without running: far below
// any bound of the worker's (the shortest is 2 s), with room for a machine
// running several times more work than it has cores (300 ms has been seen
// there); an idle one sees a few tens of milliseconds.
constexpr qint64 kLoopBoundMs = 600;

// The longest the window's event loop went without running, while it lives.
class LoopWatch {
public:
    LoopWatch();
    qint64 Worst() const { return worst_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

// Turns down every password question the source puts while it lives, and
// counts them: a question nobody expected fails a test instead of waiting
// for ever in its modal loop.
class QuestionGuard {
public:
    QuestionGuard();
    int Rejected() const { return rejected_; }

private:
    QTimer timer_;
    int rejected_ = 0;
};

class DialogSession {
public:
    // The manager spools in a folder of its own; the settings file is a
    // temporary one, never the user's. The worker is the real process, or a
    // thread over `api` when one is given, or the executable at
    // `workerPath` when that is given.
    explicit DialogSession(const dsm::SaneApi* api = nullptr, const std::string& workerPath = {});
    // Ends whatever is still open, in order.
    ~DialogSession();

    // Opens the manager and the source and shows the dialog.
    ::testing::AssertionResult OpenWithDialog();
    template <typename T> T* Find(const char* name) const { return dialog->findChild<T*>(name); }
    QString Status() const;
    void Click(const char* button);
    // Waits until "扫描" can be pressed.
    ::testing::AssertionResult WaitReady(int milliseconds = 15000);
    void ChooseFeeder();
    // Every page handed over natively: each first pixel's grey value.
    std::vector<int> TakeAllFirstPixels();
    dsm::DataSource* Source() { return manager.SourceOf(session.app.Id); }
    // Closes the source; true when no worker process is left after it.
    ::testing::AssertionResult CloseAndLeaveNothing();

    QTemporaryDir spool;
    QTemporaryDir settingsFolder;
    std::unique_ptr<dsm::Manager> managerHeld;
    dsm::Manager& manager;
    TwainSession session;
    QWidget owner;
    dsm::SourceDialog* dialog = nullptr;
};
