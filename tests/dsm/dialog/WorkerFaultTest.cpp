// Scanner drivers that abort, hang, spin or die, behind the real scanning
// worker and the source's dialog: each batch ends within its bound with the
// reason, the pages before the fault are kept, the window never waits, and
// no worker process or spool file is left.
#include "DialogSession.h"

#include "support/ChildProcess.h"
#include "support/FaultBackend.h"
#include "support/TestDevice.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

enum class Outcome {
    NoDevice, // the search fails: said in the dialog
    NoOptions, // opening the device fails: said in the dialog
    NothingScanned, // the batch fails before a page: said, and 扫描 works again
    PagesKept, // pages before the fault are handed over
};

enum class Action { None, KillWorker, Cancel };

struct FaultCase {
    const char* name;
    std::string conf;
    bool feeder;
    Outcome outcome;
    int pages;
    // What the dialog (or the source's last error) says.
    std::string message;
    Action action = Action::None;
    // From the opening to the end, at most.
    int boundSeconds = 12;
    // The stall bound at its default, a minute, rather than 2 s: it cannot
    // do the work of another bound.
    bool defaultStall = false;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kLost = "与扫描仪的连接中断：";
const std::string kAborted = kLost + "扫描程序意外终止（信号 6 SIGABRT）";

std::vector<FaultCase> FaultCases()
{
    const std::string stalled = "扫描仪在 2 秒内没有送来数据，扫描已停止";
    const std::string unanswered = "扫描仪在 2 秒内没有应答";
    std::vector<FaultCase> cases {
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
        { "KilledMidPage2", "delay 40\n", true, Outcome::PagesKept, 1,
            kLost + "扫描程序意外终止（信号 9 SIGKILL）", Action::KillWorker },
        // A broken network reply read as a password question: never put to
        // the user, whose answer could not help.
        { "GarbledQuestionAtPage2", "fault start garbled_auth 2\n", true, Outcome::PagesKept, 1,
            "与扫描仪通信出错：Error during device I/O" },
        { "NamelessQuestionAtPage2", "fault start nameless_auth 2\n", true, Outcome::PagesKept, 1,
            "与扫描仪通信出错：Error during device I/O" },
        // 取消 while the driver's cancel never returns: ended by force, the
        // page before kept, told as a cancel.
        { "CancelThatHangs", "delay 40\nfault cancel hang\n", true, Outcome::PagesKept, 1,
            "扫描已取消：Operation was cancelled", Action::Cancel },
        { "CancelThatHangsWithTheStallBoundAtItsDefault", "delay 40\nfault cancel hang\n", true,
            Outcome::PagesKept, 1, "扫描已取消：Operation was cancelled", Action::Cancel, 12, true },
    };
#if !defined(__SANITIZE_ADDRESS__)
    // A driver whose reader thread is cancelled at any instruction, at each
    // page, while it frees its blocks (as SANE's thread helper ends the test
    // device's): the worker's allocator is never left locked. ASan's
    // allocator, in the sanitized build, is another one.
    cases.push_back({ "ReaderCancelledWhileItFrees",
        "fault read cancelled_reader 1\nfault read cancelled_reader 2\nfault read cancelled_reader 3\n", true,
        Outcome::PagesKept, 3, "" });
#endif
    return cases;
}

class WorkerFault : public ::testing::TestWithParam<FaultCase> {
protected:
    WorkerFault() { UseFaultBackendLibrary(); }
    QString Status() { return d.Status(); }
    template <typename T> T* Find(const char* name) { return d.Find<T>(name); }

    FaultBackend backend;
    ScopedEnvironment config { "SANE_CONFIG_DIR", backend.ConfigDir() };
    ScopedEnvironment stall { "PICMERGE_SCAN_STALL_SECONDS",
        GetParam().defaultStall ? std::nullopt : std::optional<std::string>("2") };
    ScopedEnvironment request { "PICMERGE_SCAN_REQUEST_SECONDS", "2" };
    DialogSession d;
    QuestionGuard questions;
};

TEST_P(WorkerFault, EndsInTimeWithTheReasonAndKeepsThePagesBefore)
{
    const FaultCase& c = GetParam();
    backend.Configure("pages 3\nwidth 16\nlines 8\n" + c.conf);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.OpenWithDialog());
    // From the dialog's first showing on (the first one in a process loads
    // its fonts).
    QTest::qWait(0);
    LoopWatch loop;
    const int bound = c.boundSeconds * 1000;

    if (c.outcome == Outcome::NoDevice || c.outcome == Outcome::NoOptions) {
        // The source opens the first device when it opens: a fault there
        // is said as no device found.
        const QString none = QString::fromStdString("未找到扫描仪（" + c.message + "）");
        ASSERT_TRUE(QTest::qWaitFor([&] { return Status() == none; }, bound))
            << "waited for the dialog to say why; it says " << Status().toStdString();
        EXPECT_FALSE(Find<QPushButton>("scanButton")->isEnabled());
        ASSERT_TRUE(Find<QPushButton>("refreshButton")->isEnabled());
        if (c.outcome == Outcome::NoOptions) {
            // 刷新 searches with a fresh worker, which finds the device and
            // fails to open it.
            QTest::mouseClick(Find<QPushButton>("refreshButton"), Qt::LeftButton);
            const QString unopened = QString::fromStdString("无法打开扫描仪：" + c.message);
            ASSERT_TRUE(QTest::qWaitFor([&] { return Status() == unopened; }, bound))
                << "waited for the dialog to say why; it says " << Status().toStdString();
            EXPECT_FALSE(Find<QPushButton>("scanButton")->isEnabled());
        }
    } else {
        ASSERT_TRUE(d.WaitReady());
        if (c.feeder)
            d.ChooseFeeder();
        d.Click("scanButton");
        if (c.action != Action::None) {
            dsm::DataSource* source = d.Source();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return Find<QLabel>("pageLabel")->text() == "正在扫描第 2 页"; }, bound))
                << "waited for the second page to start";
            ASSERT_EQ(source->PendingPages(), 0u);
            if (c.action == Action::KillWorker) {
                const std::vector<pid_t> workers = WorkerProcesses();
                ASSERT_EQ(workers.size(), 1u);
                kill(workers.front(), SIGKILL);
            } else {
                d.Click("cancelButton");
            }
        }
        const TW_UINT16 told = d.session.WaitForSource(bound);
        if (c.outcome == Outcome::NothingScanned) {
            EXPECT_EQ(told, MSG_NULL);
            EXPECT_EQ(Status(), QString::fromStdString(c.message));
            // A fresh worker serves the next try.
            EXPECT_TRUE(Find<QPushButton>("scanButton")->isEnabled());
        } else {
            ASSERT_EQ(told, MSG_XFERREADY) << "waited for the pages before the fault";
            EXPECT_EQ(d.Source()->PendingPages(), static_cast<std::size_t>(c.pages));
            EXPECT_EQ(d.Source()->LastError(), c.message);
            const std::vector<int> values = d.TakeAllFirstPixels();
            std::vector<int> expected;
            for (int page = 1; page <= c.pages; ++page)
                expected.push_back(FaultPagePixel(page));
            EXPECT_EQ(values, expected);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.boundSeconds));

    EXPECT_TRUE(d.CloseAndLeaveNothing());
    EXPECT_LT(loop.Worst(), kLoopBoundMs) << "the window waited";
    EXPECT_EQ(questions.Rejected(), 0) << "the user was asked for a password";
}

INSTANTIATE_TEST_SUITE_P(Drivers, WorkerFault, ::testing::ValuesIn(FaultCases()),
    [](const ::testing::TestParamInfo<FaultCase>& test) { return std::string(test.param.name); });

// The CPU time a process has used so far.
std::chrono::milliseconds CpuTime(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Past the name, which may hold spaces: state is field 3, utime 14, stime 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long user = 0;
    long long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stoll(field);
        if (i == 15)
            system = std::stoll(field);
    }
    return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

// A driver that answers "good, nothing" for ever mid-page: while the stall
// bound (a minute, its default) runs, the worker waits between such answers
// instead of spinning a core.
TEST(EmptyReads, TheWorkerBacksOff)
{
    UseFaultBackendLibrary();
    FaultBackend backend;
    backend.Configure("pages 1\nwidth 16\nlines 8\nfault read zero 1\n");
    const ScopedEnvironment config { "SANE_CONFIG_DIR", backend.ConfigDir() };
    const ScopedEnvironment stall { "PICMERGE_SCAN_STALL_SECONDS", std::nullopt };
    DialogSession d;
    QuestionGuard questions;
    ASSERT_TRUE(d.OpenWithDialog());
    ASSERT_TRUE(d.WaitReady());
    d.Click("scanButton");
    const std::vector<pid_t> workers = WorkerProcesses();
    ASSERT_EQ(workers.size(), 1u);
    // Into the empty reads, which start at half the page.
    QTest::qWait(500);
    const auto wallBefore = std::chrono::steady_clock::now();
    const std::chrono::milliseconds cpuBefore = CpuTime(workers.front());
    QTest::qWait(2000);
    const std::chrono::milliseconds cpu = CpuTime(workers.front()) - cpuBefore;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - wallBefore);
    EXPECT_EQ(d.Find<QLabel>("pageLabel")->text(), "正在扫描第 1 页");
    EXPECT_TRUE(d.Find<QPushButton>("cancelButton")->isEnabled())
        << "the batch ended: " << d.Status().toStdString();
    // Spinning takes the whole of a core, or what a loaded machine leaves
    // it; waiting, a few per cent.
    EXPECT_LT(cpu.count() * 4, wall.count()) << cpu.count() << " ms of CPU time in " << wall.count() << " ms";
    d.Click("cancelButton");
    EXPECT_NE(d.session.WaitForSource(10000), MSG_NULL) << "waited 10 s for the cancelled batch's end";
    EXPECT_TRUE(d.CloseAndLeaveNothing());
    EXPECT_EQ(questions.Rejected(), 0);
}

} // namespace
