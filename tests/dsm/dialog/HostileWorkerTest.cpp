// A scanning worker gone bad, behind the real source and its dialog: the
// fake worker, scripted. For each of its misdeeds the program lives, the
// window never waits, the pages before the fault are kept, the dialog says
// what went wrong in plain text, and no worker, descriptor or spool file is
// left behind.
#include "DialogSession.h"

#include "support/HostileWorker.h"
#include "support/ScriptedWorker.h"
#include "support/TestDevice.h"
#include "support/WindowDriver.h"

#include "platform/Modules.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors of the kinds a worker can hand over or its link holds.
std::size_t LinkDescriptors(const std::string& spool)
{
    namespace fs = std::filesystem;
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (error)
            continue;
        count += target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0 || target == "/dev/zero"
            || target.rfind(spool, 0) == 0;
    }
    return count;
}

// The process's descriptor limit lowered while it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int soft)
    {
        getrlimit(RLIMIT_NOFILE, &old_);
        if (soft > 0) {
            rlimit lower = old_;
            lower.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(soft), old_.rlim_max);
            setrlimit(RLIMIT_NOFILE, &lower);
        }
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

private:
    rlimit old_ {};
};

// Whether Qt shows the label's text as it is, never as markup.
bool ShownPlain(const QLabel* label)
{
    return label->textFormat() == Qt::PlainText
        || (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
}

// Whether a tooltip, which Qt renders as markup whenever it looks like some,
// shows `text` as it is.
bool TooltipShows(const QString& tooltip, const QString& text)
{
    QTextDocument document;
    document.setHtml(tooltip);
    return document.toPlainText() == text;
}

// The password questions the dialog shows: each is counted, checked, told to
// the fake worker ("await shown"), and refused unless it is to stay open; one
// left open is refused all the same after `boundMs`, and counted as having
// outlived its batch.
class QuestionWatch {
public:
    QuestionWatch(const WorkerScript& script, bool leaveOpen, int boundMs)
        : script_(script)
    {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this, &script, leaveOpen, boundMs] {
            auto* ask = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (ask && ask == last_ && shown_.elapsed() > boundMs) {
                ++outlived_;
                ask->reject();
            }
            if (!ask || ask->objectName() != "passwordDialog" || ask == last_)
                return;
            shown_.start();
            last_ = ask;
            ++seen_;
            const QLabel* label = ask->findChild<QLabel*>("questionLabel");
            plain_ = plain_ && label && ShownPlain(label);
            script.Touch("shown");
            if (!leaveOpen)
                ask->reject();
        });
        timer_.start();
    }
    int Seen() const { return seen_; }
    int Outlived() const { return outlived_; }
    // A question seen before would otherwise let the next worker's
    // "await shown" go on before its own question was put to the user.
    void Restart()
    {
        seen_ = 0;
        script_.Untouch("shown");
    }
    bool AllPlain() const { return plain_; }
    // A question still on the screen.
    static bool Open()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "passwordDialog" && w->isVisible())
                return true;
        }
        return false;
    }

private:
    const WorkerScript& script_;
    QTimer timer_;
    QPointer<QDialog> last_;
    QElapsedTimer shown_;
    int seen_ = 0;
    int outlived_ = 0;
    bool plain_ = true;
};

// A page as handed over natively: its first pixel and its resolution.
struct Handed {
    int pixel = -1;
    Resolution resolution {};
};

std::vector<Handed> TakeAll(DialogSession& d)
{
    std::vector<Handed> pages;
    TW_UINT16 count = 0;
    do {
        Handed page;
        TW_IMAGEINFO info {};
        if (d.session.ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) {
            ADD_FAILURE() << "no image information";
            break;
        }
        page.resolution.whole = info.XResolution.Whole;
        page.resolution.frac = info.XResolution.Frac;
        const std::vector<std::uint8_t> dib = d.session.NativeImage();
        if (dib.size() <= 40 + 4 * 256) {
            ADD_FAILURE() << "no picture";
            break;
        }
        page.pixel = dib.at(40 + 4 * 256);
        // BITMAPINFOHEADER's biXPelsPerMeter, little-endian at byte 24.
        std::memcpy(&page.resolution.pelsPerMetre, dib.data() + 24, 4);
        pages.push_back(page);
        if (d.session.EndXfer(count) != TWRC_SUCCESS) {
            ADD_FAILURE() << "MSG_ENDXFER failed";
            break;
        }
    } while (count != 0);
    return pages;
}

class HostileWorker : public ::testing::TestWithParam<HostileCase> {
protected:
    QString Status() { return d.Status(); }

    // 2 s, or the defaults (a minute, half a minute).
    static std::optional<std::string> Bound()
    {
        return GetParam().defaultBounds ? std::nullopt : std::optional<std::string>("2");
    }

    WorkerScript script { GetParam().script };
    ScopedEnvironment stall { "PICMERGE_SCAN_STALL_SECONDS", Bound() };
    ScopedEnvironment request { "PICMERGE_SCAN_REQUEST_SECONDS", Bound() };
    DialogSession d { nullptr, FakeWorkerExecutable() };
};

TEST_P(HostileWorker, TheProgramLivesKeepsThePagesAndSaysWhy)
{
    const HostileCase& c = GetParam();
    const DescriptorLimit limit(c.descriptorLimit);
    const std::string spool = d.spool.path().toStdString();
    const std::size_t descriptors = LinkDescriptors(spool);
    QuestionWatch questions(script, c.leaveQuestionOpen, c.boundSeconds * 1000);
    const auto started = Clock::now();
    ASSERT_TRUE(d.OpenWithDialog());
    // From the dialog's first showing on (the first one in a process loads
    // its fonts).
    QTest::qWait(0);
    LoopWatch loop;
    const int bound = c.boundSeconds * 1000;
    const QString reason = QString::fromStdString(c.reason);

    if (c.when == When::Searching && c.reason.empty()) {
        ASSERT_TRUE(d.WaitReady(bound));
        const auto* devices = d.Find<QComboBox>("deviceCombo");
        QString listed;
        for (int i = 0; i < devices->count(); ++i)
            listed += devices->itemData(i).toString() + "\t" + devices->itemText(i) + "\n";
        EXPECT_EQ(listed.toStdString(), c.listed);
    } else if (c.when == When::Searching) {
        const QString none = "未找到扫描仪（" + reason + "）";
        ASSERT_TRUE(QTest::qWaitFor([&] { return Status() == none; }, bound))
            << "waited for the dialog to say why; it says " << Status().toStdString();
        // 刷新: a search of its own by a fresh worker, not the first one's.
        // (The first one's question, if any, may come before the dialog is
        // there to put it to the user: only 刷新's are counted.)
        ASSERT_TRUE(d.Find<QPushButton>("refreshButton")->isEnabled());
        questions.Restart();
        d.Click("refreshButton");
        ASSERT_TRUE(QTest::qWaitFor([&] { return Status() == none; }, bound))
            << "waited for 刷新 to say why; it says " << Status().toStdString();
        EXPECT_EQ(script.Count("list"), 1u) << "刷新 asked a worker";
    } else if (c.when == When::Opening) {
        const QString unopened = "无法打开扫描仪：" + reason;
        ASSERT_TRUE(QTest::qWaitFor([&] { return Status() == unopened; }, bound))
            << "waited for the dialog to say why; it says " << Status().toStdString();
        EXPECT_FALSE(d.Find<QPushButton>("scanButton")->isEnabled());
    } else {
        ASSERT_TRUE(d.WaitReady());
        d.ChooseFeeder();
        d.Click("scanButton");
        TW_UINT16 told = MSG_NULL;
        if (c.stopUnderQuestion) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return questions.Seen() == 1; }, bound)) << "waited for the question";
            // As joining stops a batch: the question stays open meanwhile.
            const auto stopped = Clock::now();
            TW_PENDINGXFERS pending {};
            ASSERT_EQ(d.session.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, &pending), TWRC_SUCCESS);
            told = d.session.WaitForSource(bound);
            // 取消's bound is 2 s; the rest is room for a loaded machine.
            EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5)) << "stopping waited for the question";
        } else {
            told = d.session.WaitForSource(bound);
        }
        if (c.pages == 0) {
            EXPECT_EQ(told, MSG_NULL);
            EXPECT_EQ(Status(), reason);
            EXPECT_TRUE(d.Find<QPushButton>("scanButton")->isEnabled()) << "扫描 works again";
        } else {
            ASSERT_EQ(told, MSG_XFERREADY) << "waited for the pages before the fault; the dialog says "
                                           << Status().toStdString();
            EXPECT_EQ(d.Source()->PendingPages(), static_cast<std::size_t>(c.pages));
            EXPECT_EQ(d.Source()->LastError(), c.reason);
            if (c.memoryBuffer) {
                TW_SETUPMEMXFER setup {};
                ASSERT_EQ(d.session.ToSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
                EXPECT_EQ(setup.MaxBufSize, c.memoryBuffer);
            } else {
                const std::vector<Handed> pages = TakeAll(d);
                ASSERT_EQ(pages.size(), static_cast<std::size_t>(c.pages));
                for (int p = 0; p < c.pages; ++p) {
                    EXPECT_EQ(pages[p].pixel, FakePagePixel(p + 1)) << "page " << p + 1;
                    if (!c.resolutions.empty()) {
                        EXPECT_EQ(pages[p].resolution.pelsPerMetre, c.resolutions[p].pelsPerMetre) << "page " << p + 1;
                        EXPECT_EQ(pages[p].resolution.whole, c.resolutions[p].whole) << "page " << p + 1;
                        EXPECT_EQ(pages[p].resolution.frac, c.resolutions[p].frac) << "page " << p + 1;
                    }
                }
            }
        }
    }
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(c.boundSeconds));

    EXPECT_EQ(questions.Seen(), c.questions);
    EXPECT_TRUE(questions.AllPlain()) << "a question shown as markup";
    EXPECT_FALSE(QuestionWatch::Open()) << "a question outlived what it was asked during";
    EXPECT_EQ(questions.Outlived(), 0) << "a question outlived what it was asked during";
    const auto* status = d.Find<QLabel>("statusLabel");
    EXPECT_TRUE(ShownPlain(status)) << "the status shown as markup";
    if (!status->toolTip().isEmpty()) {
        EXPECT_TRUE(TooltipShows(status->toolTip(), status->text())) << status->toolTip().toStdString();
    }
    EXPECT_TRUE(d.CloseAndLeaveNothing());
    EXPECT_EQ(LinkDescriptors(spool), descriptors) << "descriptors left";
    EXPECT_LT(loop.Worst(), kLoopBoundMs) << "the window waited";
}

INSTANTIATE_TEST_SUITE_P(Misdeeds, HostileWorker, ::testing::ValuesIn(HostileCases()),
    [](const ::testing::TestParamInfo<HostileCase>& test) { return std::string(test.param.name); });

// The same misdeeds behind the program's own window, which takes the pages
// the moment the source says they are ready, ending the session and with it
// the dialog from inside that message: the picture collected before and the
// pages before the fault are in the list, and the window never waits.
class ProgramWindow : public WindowDriver, public ::testing::WithParamInterface<HostileCase> {
protected:
    ProgramWindow()
    {
        // The manager library beside the fake worker, which it starts.
        SetDllDirectory(FakeWorkerFolder().c_str());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        form->resize(form->sizeHint());
        form->show();
    }
    ~ProgramWindow() override { SetDllDirectory(nullptr); }

    static std::optional<std::string> Bound()
    {
        return GetParam().defaultBounds ? std::nullopt : std::optional<std::string>("2");
    }

    WorkerScript script { GetParam().script };
    ScopedEnvironment stall { "PICMERGE_SCAN_STALL_SECONDS", Bound() };
    ScopedEnvironment request { "PICMERGE_SCAN_REQUEST_SECONDS", Bound() };
    QTemporaryDir settingsFolder;
};

TEST_P(ProgramWindow, KeepsWhatWasCollectedAndThePagesBefore)
{
    const HostileCase& c = GetParam();
    const DescriptorLimit limit(c.descriptorLimit);
    WriteBytes(folder.Path("cover.jpg"), MakeJpeg(40, 30, Stored::YCbCr, Quarters));
    ImportFile(folder.Path("cover.jpg"));
    ASSERT_EQ(PictureCount, 1);
    QuestionWatch questions(script, c.leaveQuestionOpen, c.boundSeconds * 1000);
    Click(form->Button6);
    const QPointer<QDialog> dialog = form->findChild<QDialog*>("SourceDialog");
    ASSERT_FALSE(dialog.isNull());
    QTest::qWait(0);
    LoopWatch loop;
    auto* scan = dialog->findChild<QPushButton*>("scanButton");
    ASSERT_TRUE(QTest::qWaitFor([&] { return scan->isEnabled(); }, 15000)) << "waited for 扫描 to be ready";
    auto* source = dialog->findChild<QComboBox*>("sourceCombo");
    source->setCurrentIndex(source->findText("自动进纸器"));
    Click(scan);

    const QString reason = QString::fromStdString(c.reason);
    const auto status = [&] { return dialog ? dialog->findChild<QLabel*>("statusLabel")->text() : QString(); };
    // Gone when nothing failed; there, saying why, when something did.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return PictureCount == 1 + c.pages && (c.reason.empty() ? dialog.isNull() : status() == reason); },
        c.boundSeconds * 1000))
        << "waited for " << 1 + c.pages << " pictures and the reason; " << PictureCount << " and "
        << status().toStdString();
    QTest::qWait(100);
    EXPECT_EQ(PictureCount, 1 + c.pages);
    EXPECT_EQ(Pictures.front()->Picture().Width(), 40) << "the picture collected before";
    for (std::size_t i = 1; i < Pictures.size(); ++i) {
        EXPECT_EQ(Pictures[i]->Picture().Width(), 16) << "page " << i;
        EXPECT_EQ(Pictures[i]->Picture().Height(), 8) << "page " << i;
    }
    EXPECT_EQ(questions.Seen(), c.questions);
    EXPECT_FALSE(QuestionWatch::Open()) << "a question outlived what it was asked during";
    EXPECT_EQ(questions.Outlived(), 0) << "a question outlived what it was asked during";
    if (dialog)
        dialog->close();
    EXPECT_TRUE(QTest::qWaitFor([] { return WorkerProcesses().empty(); }, 5000)) << "waited 5 s for the worker to go";
    // Hundreds of pages are the program's own work, all taken in one message.
    if (c.pages <= 3) {
        EXPECT_LT(loop.Worst(), kLoopBoundMs) << "the window waited";
    }
}

std::vector<HostileCase> WindowCases()
{
    std::vector<HostileCase> cases;
    for (const HostileCase& c : HostileCases()) {
        if (c.when == When::Scanning && !c.stopUnderQuestion && !c.memoryBuffer)
            cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Misdeeds, ProgramWindow, ::testing::ValuesIn(WindowCases()),
    [](const ::testing::TestParamInfo<HostileCase>& test) { return std::string(test.param.name); });

// A helper a SANE backend starts never inherits the link to the source: the
// real worker's end of the socket is closed on exec.
TEST(RealWorker, ItsSocketIsClosedOnExec)
{
    SaneTestFolder();
    ConfigureTestDevice({});
    DialogSession d;
    ASSERT_TRUE(d.OpenWithDialog());
    ASSERT_TRUE(d.WaitReady());
    const std::vector<pid_t> workers = WorkerProcesses();
    ASSERT_EQ(workers.size(), 1u);
    // The kernel's own account of descriptor 3, the socket.
    std::ifstream info("/proc/" + std::to_string(workers.front()) + "/fdinfo/3");
    std::string field;
    unsigned long flags = 0;
    while (info >> field && field != "flags:") {
    }
    ASSERT_TRUE(info >> std::oct >> flags) << "no flags for descriptor 3";
    EXPECT_NE(flags & O_CLOEXEC, 0u) << std::oct << flags;
    EXPECT_TRUE(d.CloseAndLeaveNothing());
}

} // namespace
