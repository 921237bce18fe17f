// The engine reading pages from a device of the tests' own: what it keeps of
// a frame, and how far it says a page has come.
#include "support/FakeSane.h"

#include "scanworker/Page.h"
#include "worker/ScanEngine.h"

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace {

class Engine : public ::testing::Test {
protected:
    void SetUp() override { ResetFakeDevice(); }

    // One flatbed batch, waited for; its pages, and the progress at the end
    // of each frame.
    dsm::BatchResult Scan()
    {
        bool ended = false;
        std::mutex lock;
        std::condition_variable wake;
        dsm::ScanEngine engine(FakeSane(), spool.path().toStdString(), [&](std::uint32_t) {
            std::lock_guard held(lock);
            ended = true;
            wake.notify_all();
        });
        TheFakeDevice().frameEnded = [&] { frameProgress.push_back(engine.Progress().permille); };
        EXPECT_TRUE(engine.Probe().found);
        engine.Start(dsm::BatchSettings {}, 1);
        {
            std::unique_lock held(lock);
            EXPECT_TRUE(wake.wait_for(held, std::chrono::seconds(30), [&] { return ended; }))
                << "waited 30 s for the batch to end";
        }
        std::optional<dsm::BatchResult> result = engine.Take(1);
        TheFakeDevice().frameEnded = nullptr;
        return result ? std::move(*result) : dsm::BatchResult {};
    }

    QTemporaryDir spool;
    std::vector<int> frameProgress;
};

// The device says how many lines a page has; more than that are read and
// dropped, never made part of the page.
TEST_F(Engine, RowsPastTheAnnouncedHeightAreNotPartOfThePage)
{
    TheFakeDevice().lines = 3;
    TheFakeDevice().extraLines = 2;
    const dsm::BatchResult result = Scan();
    ASSERT_EQ(result.error, std::nullopt);
    ASSERT_EQ(result.pages.size(), 1u);
    EXPECT_EQ(result.pages[0].height, 3);
    EXPECT_EQ(result.pages[0].ImageBytes(), 3 * result.pages[0].RowBytes());
}

// Red, green and blue in turn make one colour page, a third of it done as
// each frame ends.
TEST_F(Engine, AThreePassPageIsAThirdDoneAfterEachFrame)
{
    TheFakeDevice().threePass = true;
    TheFakeDevice().lines = 3;
    const dsm::BatchResult result = Scan();
    ASSERT_EQ(result.error, std::nullopt);
    ASSERT_EQ(result.pages.size(), 1u);
    const dsm::Page& page = result.pages[0];
    EXPECT_EQ(page.kind, dsm::DibKind::Rgb24);
    EXPECT_EQ(page.height, 3);
    EXPECT_EQ(frameProgress, (std::vector<int> { 333, 666, 1000 }));
    // Every channel filled in from its own frame.
    std::vector<std::uint8_t> row(page.RowBytes());
    ASSERT_TRUE(page.ReadRow(2, row.data()));
    EXPECT_EQ(std::vector<std::uint8_t>(row.begin(), row.begin() + 3 * page.width),
        std::vector<std::uint8_t>(3 * page.width, FakePageValue(0)));
}

// A page of more rows than the spool is written in at once: every row
// reaches its place, none left out or shifted at the seams.
TEST_F(Engine, EveryRowOfALongPageReachesTheSpool)
{
    TheFakeDevice().lines = 140000; // 8-byte rows: a little more than one mebibyte
    const dsm::BatchResult result = Scan();
    ASSERT_EQ(result.error, std::nullopt);
    ASSERT_EQ(result.pages.size(), 1u);
    const dsm::Page& page = result.pages[0];
    ASSERT_EQ(page.height, 140000);
    std::vector<std::uint8_t> rows(page.ImageBytes());
    ASSERT_TRUE(page.rows.Read(0, rows.data(), rows.size()));
    const std::vector<std::uint8_t> expected { static_cast<std::uint8_t>(FakePageValue(0)),
        static_cast<std::uint8_t>(FakePageValue(0)), static_cast<std::uint8_t>(FakePageValue(0)),
        static_cast<std::uint8_t>(FakePageValue(0)), static_cast<std::uint8_t>(FakePageValue(0)), 0, 0, 0 };
    ASSERT_EQ(page.RowBytes(), expected.size());
    for (int y = 0; y < page.height; ++y) {
        if (!std::equal(expected.begin(), expected.end(), rows.begin() + std::size_t(y) * expected.size())) {
            ADD_FAILURE() << "row " << y << " differs";
            break;
        }
    }
}

} // namespace
