// Pages made into DIBs the moment the worker hands them over, before the
// batch ends: a batch that fails, is cancelled or is given up keeps the
// pages finished before, and leaves no block behind. A page too large to be
// made ahead is left to its transfer.
#include "DialogSession.h"

#include "support/ScriptedWorker.h"

#include "platform/GlobalMemory.h"

#include <QTest>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct PreparedCase {
    const char* name;
    std::string script;
    bool take; // the pages are transferred; otherwise given up (MSG_RESET)
    std::size_t prepared = 2; // pages made into DIBs before the batch's end
};

void PrintTo(const PreparedCase& c, std::ostream* os)
{
    *os << c.name;
}

class PreparedPages : public ::testing::TestWithParam<PreparedCase> {
protected:
    WorkerScript script { GetParam().script };
    ScopedEnvironment stall { "PICMERGE_SCAN_STALL_SECONDS", std::optional<std::string>("5") };
    DialogSession d { nullptr, FakeWorkerExecutable() };
};

TEST_P(PreparedPages, KeepTheFinishedPagesAndLeaveNoBlock)
{
    const PreparedCase& c = GetParam();
    const std::size_t blocksBefore = GlobalBlockCount();
    ASSERT_TRUE(d.OpenWithDialog());
    ASSERT_TRUE(d.WaitReady());
    d.ChooseFeeder();
    d.Click("scanButton");
    ASSERT_EQ(d.session.WaitForSource(20000), MSG_XFERREADY) << "waited 20 s for the pages before the fault";
    ASSERT_EQ(d.Source()->PendingPages(), 2u);
    // Made ahead of any transfer.
    EXPECT_EQ(GlobalBlockCount(), blocksBefore + c.prepared);
    if (c.take) {
        EXPECT_EQ(d.TakeAllFirstPixels(), (std::vector<int> { FakePagePixel(1), FakePagePixel(2) }));
    }
    EXPECT_TRUE(d.CloseAndLeaveNothing());
    EXPECT_EQ(GlobalBlockCount(), blocksBefore) << "blocks left";
}

INSTANTIATE_TEST_SUITE_P(Batches, PreparedPages,
    ::testing::Values(
        PreparedCase { "WorkerDiesAfterTwoPages", "on scan\npage w=17 h=5\npage w=17 h=5\nexit 3\n", true },
        PreparedCase { "CancelledAfterTwoPages", "on scan\npage w=17 h=5\npage w=17 h=5\ncancelled\n", true },
        PreparedCase {
            "FailedAfterTwoPagesGivenUp", "on scan\npage w=17 h=5\npage w=17 h=5\nend 卡纸\n", false },
        PreparedCase { "DiesAfterTwoPagesGivenUp", "on scan\npage w=17 h=5\npage w=17 h=5\nexit 3\n", false },
        PreparedCase { "SecondPageTooLargeToMakeAhead",
            "on scan\npage w=17 h=5\npage kind=colour w=10000 h=9000 file=sparse\nend\n", false, 1 }),
    [](const ::testing::TestParamInfo<PreparedCase>& test) { return std::string(test.param.name); });

} // namespace
