// The source, with its dialog and without, over the scripted worker: what a
// program and a user are promised when they stop a batch, close the window
// or leave a question unanswered, and what the dialog shows of a page.
#include "DialogSession.h"

#include "support/ScriptedWorker.h"
#include "support/TestDevice.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kCancelled = "扫描已取消：Operation was cancelled";

class ScriptedSource : public ::testing::Test {
protected:
    explicit ScriptedSource(const std::string& text)
        : script(text)
    {
    }

    // Opened without the dialog, a feeder batch started at once.
    void EnableWithoutDialog()
    {
        ASSERT_EQ(d.session.OpenDSM(), TWRC_SUCCESS);
        ASSERT_EQ(d.session.OpenDS(), TWRC_SUCCESS);
        ASSERT_EQ(d.session.SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
        ASSERT_EQ(d.session.Enable(false), TWRC_SUCCESS);
    }

    WorkerScript script;
    DialogSession d { nullptr, FakeWorkerExecutable() };
};

// After a scan that failed without a page, the dialog stays open; a program
// that asks for what has been scanned (to merge it) learns that nothing
// follows, and nothing comes.
class StopAfterAFailedScan : public ScriptedSource {
protected:
    StopAfterAFailedScan()
        : ScriptedSource("on scan\nend 扫描仪卡纸\n")
    {
    }
};

TEST_F(StopAfterAFailedScan, NothingFollows)
{
    ASSERT_TRUE(d.OpenWithDialog());
    ASSERT_TRUE(d.WaitReady());
    d.Click("scanButton");
    EXPECT_EQ(d.session.WaitForSource(10000), MSG_NULL) << "the failed batch is said in the dialog only";
    ASSERT_EQ(d.Status(), "扫描仪卡纸");
    ASSERT_EQ(d.Source()->CurrentState(), dsm::DataSource::Enabled);
    TW_PENDINGXFERS pending { 0xABCD, 0 };
    ASSERT_EQ(d.session.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, 0) << "pages said to follow";
    EXPECT_EQ(d.session.WaitForSource(500), MSG_NULL);
    EXPECT_EQ(script.Count("cancel"), 0u);
    EXPECT_TRUE(d.CloseAndLeaveNothing());
}

// A program that hides the source's dialog stops a feeder batch itself: the
// worker is told, and the page scanned before comes.
class StopWithoutTheDialog : public ScriptedSource {
protected:
    StopWithoutTheDialog()
        : ScriptedSource("on scan\npage\nwait cancel\n")
    {
    }
};

TEST_F(StopWithoutTheDialog, EndsTheFeederBatch)
{
    EnableWithoutDialog();
    ASSERT_EQ(d.Source()->Dialog(), nullptr);
    TW_PENDINGXFERS pending {};
    ASSERT_EQ(d.session.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, static_cast<TW_UINT16>(-1)) << "pages may follow";
    // The fake worker waits 30 s for the cancel.
    ASSERT_EQ(d.session.WaitForSource(10000), MSG_XFERREADY) << "waited 10 s for the page before the stop";
    EXPECT_EQ(script.Count("cancel"), 1u);
    EXPECT_EQ(d.Source()->PendingPages(), 1u);
    EXPECT_EQ(d.Source()->LastError(), kCancelled);
    EXPECT_EQ(d.TakeAllFirstPixels(), std::vector<int> { FakePagePixel(1) });
    EXPECT_TRUE(d.CloseAndLeaveNothing());
}

// Without the dialog nobody can answer a password question: it is refused
// at once, and the batch goes on (the fake worker waits 30 s otherwise).
class QuestionWithoutTheDialog : public ScriptedSource {
protected:
    QuestionWithoutTheDialog()
        : ScriptedSource("on scan\nask net:localhost:fake\nwait answer\npage\nend\n")
    {
    }
};

TEST_F(QuestionWithoutTheDialog, IsRefusedAtOnce)
{
    const auto started = Clock::now();
    EnableWithoutDialog();
    ASSERT_EQ(d.session.WaitForSource(10000), MSG_XFERREADY) << "waited 10 s for the page after the question";
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(script.Count("answer refused"), 1u);
    EXPECT_EQ(d.TakeAllFirstPixels(), std::vector<int> { FakePagePixel(1) });
    EXPECT_TRUE(d.CloseAndLeaveNothing());
}

// Closing the dialog's window while a batch runs is 取消: the batch is
// stopped, the window stays until it has, and the page before comes.
class CloseUnderABatch : public ScriptedSource {
protected:
    CloseUnderABatch()
        : ScriptedSource("on scan\npage\nwait cancel\n")
    {
    }
};

TEST_F(CloseUnderABatch, IsCancel)
{
    ASSERT_TRUE(d.OpenWithDialog());
    ASSERT_TRUE(d.WaitReady());
    d.ChooseFeeder();
    d.Click("scanButton");
    ASSERT_FALSE(d.Find<QPushButton>("scanButton")->isEnabled()) << "no batch running";
    EXPECT_FALSE(d.dialog->close()) << "the window went while its batch ran";
    EXPECT_TRUE(d.dialog->isVisible());
    EXPECT_FALSE(d.Find<QPushButton>("cancelButton")->isEnabled()) << "not being cancelled";
    // The fake worker waits 30 s for the cancel.
    ASSERT_EQ(d.session.WaitForSource(10000), MSG_XFERREADY) << "waited 10 s for the page before the close";
    EXPECT_EQ(script.Count("cancel"), 1u);
    EXPECT_EQ(d.Source()->LastError(), kCancelled);
    EXPECT_EQ(d.TakeAllFirstPixels(), std::vector<int> { FakePagePixel(1) });
    EXPECT_TRUE(d.CloseAndLeaveNothing());
}

// How far a page is: a share of a page of known length; for one of unknown
// length (a hand-scanner) a bar that only says work goes on. The dialog's
// size is the same throughout, and cannot be changed.
class PageProgress : public ScriptedSource {
protected:
    PageProgress()
        : ScriptedSource(
            "on scan\nprogress 1 -1 5000\nawait unknown\nprogress 2 450 9000\nawait known\npage\nend\n")
    {
    }
};

TEST_F(PageProgress, IsShownForPagesOfUnknownAndKnownLength)
{
    ASSERT_TRUE(d.OpenWithDialog());
    ASSERT_TRUE(d.WaitReady());
    const QSize size = d.dialog->size();
    EXPECT_EQ(d.dialog->minimumSize(), size);
    EXPECT_EQ(d.dialog->maximumSize(), size);
    d.ChooseFeeder();
    d.Click("scanButton");
    const auto* bar = d.Find<QProgressBar>("progressBar");
    const auto* page = d.Find<QLabel>("pageLabel");
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() == 0; }, 10000))
        << "waited 10 s for a busy bar; its range is " << bar->minimum() << ".." << bar->maximum();
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(page->text(), "正在扫描第 1 页");
    script.Touch("unknown");
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->text() == "正在扫描第 2 页"; }, 10000))
        << "waited 10 s for the second page; the label says " << page->text().toStdString();
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 1000);
    EXPECT_EQ(bar->value(), 450);
    EXPECT_EQ(d.dialog->size(), size);
    EXPECT_EQ(d.dialog->minimumSize(), d.dialog->maximumSize());
    script.Touch("known");
    ASSERT_EQ(d.session.WaitForSource(10000), MSG_XFERREADY) << "waited 10 s for the page";
    EXPECT_TRUE(d.CloseAndLeaveNothing());
}

} // namespace
