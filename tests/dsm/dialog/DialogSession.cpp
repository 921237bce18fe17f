/*
 * Drives the source's dialog for tests, from opening the TWAIN manager to checking that nothing is
 * left behind. A test opens the session with its dialog, waits for the scan button, clicks, takes
 * the pages through the TWAIN session and closes. Those steps share one manager, one spool folder
 * and one owner window. Two timer helpers run beside them on the same event loop: one measures how
 * long the loop was held, the other turns away password questions.
 */
#include "DialogSession.h"

#include "support/TestDevice.h"

#include "scanworker/ThreadLauncher.h"

#include "platform/WinApi.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>

using namespace std::placeholders;

LoopWatch::LoopWatch()
{
    clock_.start();
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        const qint64 now = clock_.elapsed();
        // A held loop shows as a late tick: ticks at 20 and then 150 ms give a gap of 130. The
        // normal 10 ms interval is part of each gap, and a stall counts only once the next tick
        // has run.
        worst_ = std::max(worst_, now - last_);
        last_ = now;
    });
    timer_.start();
}

QuestionGuard::QuestionGuard()
{
    timer_.setInterval(20);
    // The timer also fires inside a modal dialog's own event loop, so a question that blocks its
    // caller can still be rejected from here.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        auto* ask = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!ask || ask->objectName() != "passwordDialog")
            return;
        ++rejected_;
        ask->reject();
    });
    timer_.start();
}

// A given api wins over workerPath and runs in this process through ThreadLauncher; with neither,
// the manager gets the spool folder alone.
DialogSession::DialogSession(const dsm::SaneApi* api, const std::string& workerPath)
    : managerHeld(api ? std::make_unique<dsm::Manager>(dsm::ThreadLauncher(*api, spool.path().toStdString()))
            : !workerPath.empty()
            ? std::make_unique<dsm::Manager>(dsm::ExecutableLauncher(spool.path().toStdString(), workerPath))
            : std::make_unique<dsm::Manager>(spool.path().toStdString()))
    , manager(*managerHeld)
    , session(std::bind(&dsm::Manager::Entry, &manager, _1, _2, _3, _4, _5, _6))
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
    owner.resize(640, 480);
    owner.show();
    session.window = CreateWindowHandle(&owner, MakeWindowProc([this](HWND hwnd, UINT m, WPARAM w, LPARAM l) {
        // Messages are only recorded, for the test to look at afterwards.
        session.posted.push_back(MSG { hwnd, m, w, l, 0, {} });
        return LRESULT(0);
    }));
}

DialogSession::~DialogSession()
{
    if (dsm::DataSource* source = Source()) {
        // A test may stop midway, so pending pages are dropped before disabling, and disabling
        // comes before closing. Results are ignored here.
        if (source->CurrentState() != dsm::DataSource::Open) {
            TW_PENDINGXFERS pending {};
            session.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
            session.Disable();
        }
        session.CloseDS();
    }
    session.CloseDSM();
    DestroyWindowHandle(session.window);
}

::testing::AssertionResult DialogSession::OpenWithDialog()
{
    if (session.OpenDSM() != TWRC_SUCCESS || session.OpenDS() != TWRC_SUCCESS)
        return ::testing::AssertionFailure() << "the manager or the source did not open";
    if (session.Enable(true) != TWRC_SUCCESS)
        return ::testing::AssertionFailure() << "the source was not enabled";
    dialog = Source()->Dialog();
    if (!dialog)
        return ::testing::AssertionFailure() << "no dialog";
    return ::testing::AssertionSuccess();
}

QString DialogSession::Status() const
{
    return Find<QLabel>("statusLabel")->text();
}

void DialogSession::Click(const char* button)
{
    QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton);
}

::testing::AssertionResult DialogSession::WaitReady(int milliseconds)
{
    if (QTest::qWaitFor([this] { return Find<QPushButton>("scanButton")->isEnabled(); }, milliseconds))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited for 扫描 to be ready; the dialog says "
                                         << Status().toStdString();
}

void DialogSession::ChooseFeeder()
{
    auto* source = Find<QComboBox>("sourceCombo");
    const int feeder = source->findText("自动进纸器");
    // findText gives -1 when the entry is missing. The assertion then leaves only this function;
    // the caller carries on.
    ASSERT_GE(feeder, 0);
    source->setCurrentIndex(feeder);
}

std::vector<int> DialogSession::TakeAllFirstPixels()
{
    std::vector<int> values;
    TW_UINT16 count = 0;
    do {
        const std::vector<std::uint8_t> dib = session.NativeImage();
        // A 40-byte header and 256 palette entries of 4 bytes put the first pixel byte at offset
        // 1064, so a picture needs at least 1065 bytes.
        if (dib.size() <= 40 + 4 * 256) {
            ADD_FAILURE() << "no picture";
            break;
        }
        values.push_back(dib.at(40 + 4 * 256));
        // EndXfer updates count with the pages still to come: three pages give 2, 1, 0, and so
        // three values.
        if (session.EndXfer(count) != TWRC_SUCCESS) {
            ADD_FAILURE() << "MSG_ENDXFER failed";
            break;
        }
    } while (count != 0);
    return values;
}

::testing::AssertionResult DialogSession::CloseAndLeaveNothing()
{
    // Pages not taken are given up first: a source with pages pending
    // cannot be disabled.
    if (Source() && Source()->PendingPages() > 0) {
        TW_PENDINGXFERS pending {};
        if (session.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending) != TWRC_SUCCESS)
            return ::testing::AssertionFailure() << "the pending pages were not given up";
    }
    if (session.Disable() != TWRC_SUCCESS || session.CloseDS() != TWRC_SUCCESS)
        return ::testing::AssertionFailure() << "the source did not close";
    // Workers are waited for before spool files are counted, so none can still be writing or
    // removing one.
    if (!QTest::qWaitFor([] { return WorkerProcesses().empty(); }, 5000)) {
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << "waited 5 s for every worker to be gone; left:";
        for (pid_t pid : WorkerProcesses()) {
            // The stat line shows the process's name and state, which tells a zombie from one
            // still running. It is empty if the process has gone meanwhile.
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            failure << " [" << line << "]";
        }
        return failure;
    }
    if (const std::size_t left = SpoolFilesIn(spool.path().toStdString()))
        return ::testing::AssertionFailure() << left << " spool files left";
    return ::testing::AssertionSuccess();
}
