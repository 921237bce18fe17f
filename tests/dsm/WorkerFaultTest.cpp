// Scanner drivers that abort, hang, spin or die, behind the real scanning
// worker and the source's dialog: each batch ends within its bound with the
// reason, the pages before the fault are kept, the window never waits, and
// no worker process or spool file is left.
#include "FaultBackend.h"
#include "Manager.h"
#include "SourceDialog.h"
#include "TestDevice.h"
#include "TwainSession.h"

#include "platform/WinApi.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using namespace std::placeholders;

// The longest the window's event loop went without running, while it lives.
// An idle machine sees a few milliseconds; the bound in the tests leaves
// room for a loaded one, and is still far below any wait for a worker.
class LoopWatch {
public:
    // A 10 ms timer measures the loop: a blocked loop cannot fire it, so the gap between two ticks
    // shows the stall. Ticks at 10, 20 and 290 ms give a worst gap of 270.
    LoopWatch()
    {
        clock_.start();
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
        timer_.start();
    }
    qint64 Worst() const { return worst_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    // Zero is the start of the clock, so the first gap counts from construction.
    qint64 last_ = 0;
    qint64 worst_ = 0;
};
// An eighth of the 2 s limits set in the fixture, so a window that sat through one of them would
// clearly exceed it.
constexpr qint64 kLoopBoundMs = 250;

void SetVariable(const char* name, const std::string& value)
{
    setenv(name, value.c_str(), 1);
}

// Selects the branch of the test: the first two values end before 扫描 can be pressed, the other two
// press it.
enum class Outcome {
    NoDevice, // the search fails: said in the dialog
    NoOptions, // opening the device fails: said in the dialog
    NothingScanned, // the batch fails before a page: said, and 扫描 works again
    PagesKept, // pages before the fault are handed over
};

// Done by the test itself once the second page has started; with None the configured fault alone
// ends the batch.
enum class Action { None, KillWorker, Cancel };

struct FaultCase {
    const char* name;
    // Lines for the backend's configuration, put after the ones common to all cases.
    std::string conf;
    bool feeder;
    Outcome outcome;
    // Compared only for PagesKept: the pages finished before the fault, so 1 for a fault in page 2
    // and 2 for one in page 3.
    int pages;
    // What the dialog (or the source's last error) says.
    std::string message;
    Action action = Action::None;
    // From the scan (or the opening) to the end, at most.
    int boundSeconds = 10;
};

// GoogleTest finds this by its signature and prints the case's name in messages instead of the
// struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kLost = "与扫描仪的连接中断：";
// Built from kLost, so it has to stay below it: constants in one file are initialised in the order
// they are written.
const std::string kAborted = kLost + "扫描程序意外终止（信号 6 SIGABRT）";

std::vector<FaultCase> FaultCases()
{
    // The 2 in both texts is the limit the fixture puts in the environment; change them together.
    // The first is expected when data stops in mid-page, the second when searching or opening gets
    // no answer.
    const std::string stalled = "扫描仪在 2 秒内没有送来数据，扫描已停止";
    const std::string unanswered = "扫描仪在 2 秒内没有应答";
    return {
        { "AbortWhileSearching", "fault get_devices abort\n", false, Outcome::NoDevice, 0, kAborted },
        { "HangWhileSearching", "fault get_devices hang\n", false, Outcome::NoDevice, 0, unanswered },
        { "AbortWhileOpening", "fault open abort\n", false, Outcome::NoOptions, 0, kAborted },
        { "HangWhileOpening", "fault open hang\n", false, Outcome::NoOptions, 0, unanswered },
        { "AbortOnTheFlatbed", "fault read abort 1\n", false, Outcome::NothingScanned, 0, kAborted },
        { "AbortStartingPage2", "fault start abort 2\n", true, Outcome::PagesKept, 1, kAborted },
        { "AbortMidPage2", "fault read abort 2\n", true, Outcome::PagesKept, 1, kAborted },
        { "ExitMidPage3", "fault read exit 3\n", true, Outcome::PagesKept, 2,
            kLost + "扫描程序意外退出（状态 3）" },
        // The worker ignores SIGPIPE: the driver gets EPIPE and says so.
        { "SigpipeMidPage2", "fault read sigpipe 2\n", true, Outcome::PagesKept, 1,
            "与扫描仪通信出错：Error during device I/O" },
        { "HangMidPage2", "fault read hang 2\n", true, Outcome::PagesKept, 1, stalled },
        { "NothingForEverMidPage2", "fault read zero 2\n", true, Outcome::PagesKept, 1, stalled },
        { "KilledMidPage2", "delay 40\n", true, Outcome::PagesKept, 1, kLost + "扫描程序意外终止（信号 9 SIGKILL）",
            Action::KillWorker },
        // 取消 while the driver's cancel never returns: ended by force, the
        // page before kept, told as a cancel.
        { "CancelThatHangs", "delay 40\nfault cancel hang\n", true, Outcome::PagesKept, 1,
            "扫描已取消：Operation was cancelled", Action::Cancel },
    };
}

// Drives a manager built in the test process directly through its entry, with a spool folder and a
// settings folder that last for one case.
class WorkerFault : public ::testing::TestWithParam<FaultCase> {
protected:
    WorkerFault()
    {
        UseFaultBackendLibrary();
        SetVariable("SANE_CONFIG_DIR", backend.ConfigDir());
        // Short limits let a hanging driver be given up well within the 10 s bound of the cases.
        SetVariable("PICMERGE_SCAN_STALL_SECONDS", "2");
        SetVariable("PICMERGE_SCAN_REQUEST_SECONDS", "2");
        // Keeps the remembered scan choice of whoever runs the tests from being read or
        // overwritten.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        owner.resize(640, 480);
        owner.show();
        // Puts a window on the visible `owner` in place of the session's own. The handler must go
        // on filling session.posted, since WaitForSource looks there.
        session.window
            = CreateWindowHandle(&owner, MakeWindowProc([this](HWND hwnd, UINT m, WPARAM w, LPARAM l) {
                  session.posted.push_back(MSG { hwnd, m, w, l, 0, {} });
                  return LRESULT(0);
              }));
    }
    ~WorkerFault() override
    {
        // An ASSERT that fails leaves the test at any stage, so the state decides what is still to
        // be undone. Past Open, waiting pages are dropped first, because TWAIN lets a source be
        // disabled only when no transfer is pending.
        if (dsm::DataSource* source = manager.SourceOf(session.app.Id)) {
            if (source->CurrentState() != dsm::DataSource::Open) {
                TW_PENDINGXFERS pending {};
                session.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
                session.Disable();
            }
            session.CloseDS();
        }
        session.CloseDSM();
        DestroyWindowHandle(session.window);
        // Tests that run later in this process get the usual limits back.
        unsetenv("PICMERGE_SCAN_STALL_SECONDS");
        unsetenv("PICMERGE_SCAN_REQUEST_SECONDS");
    }

    // Needs `dialog` to be set, which the test does after enabling. A missing child is reported by
    // its name.
    template <typename T> T* Find(const char* name)
    {
        T* child = dialog->findChild<T*>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QString Status() { return Find<QLabel>("statusLabel")->text(); }

    // The order of these members matters: the manager takes its path from `spool`, and the session
    // calls into the manager. Destruction runs backwards, so the session goes before the manager
    // and the manager before the folder.
    QTemporaryDir spool;
    QTemporaryDir settingsFolder;
    FaultBackend backend;
    dsm::Manager manager { spool.path().toStdString() };
    TwainSession session { std::bind(&dsm::Manager::Entry, &manager, _1, _2, _3, _4, _5, _6) };
    QWidget owner;
    // Borrowed from the source, not owned here.
    dsm::SourceDialog* dialog = nullptr;
};

TEST_P(WorkerFault, EndsInTimeWithTheReasonAndKeepsThePagesBefore)
{
    const FaultCase& c = GetParam();
    backend.Configure("pages 3\nwidth 16\nlines 8\n" + c.conf);
    ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
    ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
    // Started after the source is open, so loop and clock cover the time from enabling onwards,
    // the search for devices included.
    LoopWatch loop;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(session.Enable(true), TWRC_SUCCESS);
    dialog = manager.SourceOf(session.app.Id)->Dialog();
    ASSERT_NE(dialog, nullptr);
    const int bound = c.boundSeconds * 1000;

    if (c.outcome == Outcome::NoDevice || c.outcome == Outcome::NoOptions) {
        // The reason is wrapped in the dialog's own words: HangWhileOpening expects "无法打开扫描仪：扫描仪在
        // 2 秒内没有应答".
        const QString expected = QString::fromStdString(
            c.outcome == Outcome::NoDevice ? "未找到扫描仪（" + c.message + "）" : "无法打开扫描仪：" + c.message);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Status() == expected; }, bound))
            << "waited for the dialog to say why; it says " << Status().toStdString();
        EXPECT_FALSE(Find<QPushButton>("scanButton")->isEnabled());
        // With no device found the user must be able to search again; after a failed opening the
        // button may be in either state.
        EXPECT_TRUE(Find<QPushButton>("refreshButton")->isEnabled() || c.outcome == Outcome::NoOptions);
    } else {
        ASSERT_TRUE(QTest::qWaitFor([&] { return Find<QPushButton>("scanButton")->isEnabled(); }, 10000))
            << "waited for the device to open; the dialog says " << Status().toStdString();
        if (c.feeder) {
            auto* source = Find<QComboBox>("sourceCombo");
            const int feeder = source->findText("自动进纸器");
            ASSERT_GE(feeder, 0);
            source->setCurrentIndex(feeder);
        }
        QTest::mouseClick(Find<QPushButton>("scanButton"), Qt::LeftButton);
        if (c.action != Action::None) {
            dsm::DataSource* source = manager.SourceOf(session.app.Id);
            // The label names page 2 once page 1 is complete, which makes page 1 the one that has
            // to survive the kill or the cancel.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return dialog->findChild<QLabel*>("pageLabel")->text() == "正在扫描第 2 页"; }, bound))
                << "waited for the second page to start";
            // Nothing is handed over while the batch runs, so the page counted further down can
            // only have come through the batch's early end.
            ASSERT_EQ(source->PendingPages(), 0u);
            if (c.action == Action::KillWorker) {
                const std::vector<pid_t> workers = WorkerProcesses();
                // Exactly one, so that the signal is sure to hit the worker of this batch and
                // front() has an element.
                ASSERT_EQ(workers.size(), 1u);
                kill(workers.front(), SIGKILL);
            } else {
                QTest::mouseClick(Find<QPushButton>("cancelButton"), Qt::LeftButton);
            }
        }
        const TW_UINT16 told = session.WaitForSource(bound);
        if (c.outcome == Outcome::NothingScanned) {
            EXPECT_EQ(told, MSG_NULL);
            EXPECT_EQ(Status(), QString::fromStdString(c.message));
            // A fresh worker serves the next try.
            EXPECT_TRUE(Find<QPushButton>("scanButton")->isEnabled());
        } else {
            ASSERT_EQ(told, MSG_XFERREADY) << "waited for the pages before the fault";
            dsm::DataSource* source = manager.SourceOf(session.app.Id);
            EXPECT_EQ(source->PendingPages(), static_cast<std::size_t>(c.pages));
            EXPECT_EQ(source->LastError(), c.message);
            std::vector<int> values;
            TW_UINT16 count = 0;
            // MSG_XFERREADY promises at least one page, so the first transfer comes before any
            // count is known. EndXfer then gives the number left, and 0 ends the loop.
            do {
                const std::vector<std::uint8_t> dib = session.NativeImage();
                ASSERT_FALSE(dib.empty());
                // The first pixel byte of an 8-bit packed DIB: 40 bytes of header and 256 palette
                // entries of 4 bytes put it at offset 1064. One pixel is enough to tell which page
                // this is.
                values.push_back(dib.at(40 + 4 * 256));
                ASSERT_EQ(session.EndXfer(count), TWRC_SUCCESS);
            } while (count != 0);
            std::vector<int> expected;
            for (int page = 1; page <= c.pages; ++page)
                expected.push_back(FaultPagePixel(page));
            // Comparing the whole lists checks number and order at once: ExitMidPage3 must give
            // the pixels of pages 1 and 2, in that order.
            EXPECT_EQ(values, expected);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.boundSeconds));

    ASSERT_EQ(session.Disable(), TWRC_SUCCESS);
    ASSERT_EQ(session.CloseDS(), TWRC_SUCCESS);
    EXPECT_LT(loop.Worst(), kLoopBoundMs) << "the window waited";
    // A worker may need a moment to exit after the source is closed. The spool is counted after
    // this wait, when no worker should be left to write to it.
    EXPECT_TRUE(QTest::qWaitFor([] { return WorkerProcesses().empty(); }, 5000))
        << "waited for every worker to be gone";
    EXPECT_EQ(SpoolFilesIn(spool.path().toStdString()), 0u);
}

// The case's name becomes the end of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, WorkerFault, ::testing::ValuesIn(FaultCases()),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace
