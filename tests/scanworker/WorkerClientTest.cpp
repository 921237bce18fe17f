// The source's side of its scanning worker, over the scripted worker: what
// arrives late, from an earlier batch or request, or while a cancel is
// asked, is taken as a user expects, in whatever order the worker's
// messages and the source's requests meet.
#include "support/ScriptedWorker.h"

#include "scanworker/WorkerClient.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kCancelled = "扫描已取消：Operation was cancelled";

// A value a poll gives, within `bound`; nothing when it never came.
template <typename Take> auto Within(std::chrono::milliseconds bound, Take take)
{
    const auto until = Clock::now() + bound;
    for (;;) {
        auto got = take();
        if (got || Clock::now() >= until)
            return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int FirstPixel(const dsm::Page& page)
{
    std::vector<std::uint8_t> row(page.RowBytes());
    return page.ReadRow(0, row.data()) ? row.at(0) : -1;
}

class ScriptedClient : public ::testing::Test {
protected:
    explicit ScriptedClient(const std::string& text, dsm::WorkerTimes times = {})
        : script(text)
        , launcher(dsm::ExecutableLauncher(spool.Path(), FakeWorkerExecutable()))
        , worker(
              *launcher,
              [this](std::optional<std::uint32_t> ended) {
                  {
                      const std::lock_guard held(newsLock);
                      ++news;
                      if (ended)
                          endsTold.push_back(*ended);
                  }
                  newsArrived.notify_all();
              },
              times)
    {
    }

    // What `take` gives once the client has told of it, within `bound`:
    // only the client's news wakes this, so an answer it does not tell of
    // is not seen.
    template <typename Take> auto Told(std::chrono::milliseconds bound, Take take)
    {
        const auto until = Clock::now() + bound;
        std::unique_lock held(newsLock);
        for (;;) {
            const std::uint64_t seen = news;
            auto got = take();
            if (got || !newsArrived.wait_until(held, until, [&] { return news != seen; }))
                return got;
        }
    }

    std::optional<dsm::BatchResult> Batch(dsm::BatchId batch, std::chrono::milliseconds bound)
    {
        std::optional<dsm::BatchResult> result = Told(bound, [&] { return worker.Take(batch); });
        if (result) {
            // The client tells of the end after it keeps the result, so Take
            // can see it first; the telling follows within the bound.
            std::unique_lock held(newsLock);
            newsArrived.wait_until(held, Clock::now() + bound,
                [&] { return std::count(endsTold.begin(), endsTold.end(), batch) != 0; });
            EXPECT_EQ(std::count(endsTold.begin(), endsTold.end(), batch), 1)
                << "the end of batch " << batch << " told once (waited " << bound.count() << " ms)";
        }
        return result;
    }

    WorkerScript script;
    TempFolder spool;
    std::unique_ptr<dsm::WorkerLauncher> launcher;
    std::mutex newsLock;
    std::condition_variable newsArrived;
    std::uint64_t news = 0;
    std::vector<std::uint32_t> endsTold;
    // Last: it tells what is above until it is gone.
    dsm::WorkerClient worker;
};

// 取消, then 扫描 again: a page the worker still sends for the cancelled batch
// is not one of the new batch's.
class StaleBatch : public ScriptedClient {
protected:
    StaleBatch()
        : ScriptedClient("on scan 1\nwait cancel\non scan 2\npage batch=previous\npage\nend\n")
    {
    }
};

TEST_F(StaleBatch, PageOfTheCancelledBatchIsDropped)
{
    worker.Start(dsm::ScanRequest {}, 1);
    worker.Cancel();
    const std::optional<dsm::BatchResult> first = Batch(1, std::chrono::seconds(10));
    ASSERT_TRUE(first) << "waited 10 s for the cancelled batch's end";
    EXPECT_TRUE(first->cancelled);
    EXPECT_TRUE(first->pages.empty());

    worker.Start(dsm::ScanRequest {}, 2);
    const std::optional<dsm::BatchResult> second = Batch(2, std::chrono::seconds(10));
    ASSERT_TRUE(second) << "waited 10 s for the second batch's end";
    EXPECT_FALSE(second->error) << *second->error;
    ASSERT_EQ(second->pages.size(), 1u);
    // The process's second page: its first was the earlier batch's.
    EXPECT_EQ(FirstPixel(second->pages.front()), FakePagePixel(2));
}

// The mode changed twice quickly: the first change's answer, sent only
// after the second was asked, is not taken for the second's.
class LateOptions : public ScriptedClient {
protected:
    LateOptions()
        : ScriptedClient("on apply 1\ndefer\non apply 2\nrelease\nreply\n")
    {
    }

    static dsm::ScanChoice Mode(const char* mode)
    {
        dsm::ScanChoice choice;
        choice.device = "fake:0";
        choice.mode.saneMode = mode;
        choice.source = "Flatbed";
        return choice;
    }
};

TEST_F(LateOptions, EarlierAnswerIsDropped)
{
    const int colour = worker.Apply(Mode("Color"));
    const int grey = worker.Apply(Mode("Gray"));
    const std::optional<dsm::OptionsAnswer> answer
        = Told(std::chrono::seconds(10), [&] { return worker.TakeOptions(grey); });
    ASSERT_TRUE(answer) << "waited 10 s for the second change's answer";
    EXPECT_EQ(answer->error, "");
    ASSERT_GE(answer->options.currentMode, 0);
    ASSERT_LT(answer->options.currentMode, static_cast<int>(answer->options.modes.size()));
    EXPECT_EQ(answer->options.modes[answer->options.currentMode].saneMode, "Gray");
    EXPECT_FALSE(worker.TakeOptions(colour)) << "the first change answered after the second was asked";
    EXPECT_EQ(script.Count("apply"), 2u);
}

// The worker ends (here: exits with a fault) while 取消 is asked: the batch
// is cancelled, as the user asked, not failed; the page before is kept.
class EndsUnderCancel : public ScriptedClient {
protected:
    EndsUnderCancel()
        : ScriptedClient("on scan\npage\non cancel\nexit 3\n")
    {
    }
};

TEST_F(EndsUnderCancel, BatchIsCancelledNotFailed)
{
    worker.Start(dsm::ScanRequest {}, 1);
    worker.Cancel();
    const std::optional<dsm::BatchResult> batch = Batch(1, std::chrono::seconds(10));
    ASSERT_TRUE(batch) << "waited 10 s for the batch's end";
    EXPECT_TRUE(batch->cancelled);
    EXPECT_EQ(batch->error.value_or("(none)"), kCancelled);
    ASSERT_EQ(batch->pages.size(), 1u);
    EXPECT_EQ(FirstPixel(batch->pages.front()), FakePagePixel(1));
    EXPECT_EQ(script.Count("exit 3"), 1u);
}

// 取消's own bound ends a worker that no longer reads, with the stall bound
// at its default (a minute), which cannot do the work for it.
class CancelIntoAHungWorker : public ScriptedClient {
protected:
    CancelIntoAHungWorker()
        : ScriptedClient("on scan\npage\nhang 60\n", dsm::WorkerTimes {})
    {
    }
};

TEST_F(CancelIntoAHungWorker, EndsWithinTheCancelBound)
{
    ASSERT_EQ(dsm::WorkerTimes {}.stall, std::chrono::seconds(60));
    ASSERT_EQ(dsm::WorkerTimes {}.cancel, std::chrono::seconds(2));
    worker.Start(dsm::ScanRequest {}, 1);
    // Once the worker has stopped reading.
    ASSERT_TRUE(Within(std::chrono::seconds(10), [&] {
        return script.Count("hangs") == 1 ? std::optional(1) : std::nullopt;
    })) << "waited 10 s for the worker to hang";
    const auto asked = Clock::now();
    worker.Cancel();
    const std::optional<dsm::BatchResult> batch = Batch(1, std::chrono::seconds(20));
    ASSERT_TRUE(batch) << "waited 20 s for the batch's end";
    // 2 s; the rest is room for a loaded machine.
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(8));
    EXPECT_TRUE(batch->cancelled);
    EXPECT_EQ(batch->error.value_or("(none)"), kCancelled);
    EXPECT_EQ(batch->pages.size(), 1u);
}

} // namespace

// Pages made into their DIBs as they come: such a page is transferred as
// that DIB, and its spool file is let go of there and then (on the link's
// thread, not the window's); a page whose DIB could not be made keeps its
// file to be read when transferred.
class PreparedPages : public ScriptedClient {
protected:
    PreparedPages()
        : ScriptedClient("on scan 1\npage\npage\nend\n")
    {
    }
};

TEST_F(PreparedPages, APageMadeIntoItsDibLetsGoOfItsFileOthersKeepTheirs)
{
    struct Made : dsm::PreparedDib {
        std::uint32_t Take() override { return std::exchange(block, 0); }
        std::uint32_t block = 77;
    };
    std::vector<int> pixelsSeen; // what each page's file held when prepared
    worker.PrepareDibs([&](const dsm::Page& page) -> std::unique_ptr<dsm::PreparedDib> {
        pixelsSeen.push_back(FirstPixel(page));
        if (pixelsSeen.size() == 2)
            return nullptr; // as when no memory can be had for it
        return std::make_unique<Made>();
    });
    worker.Start(dsm::ScanRequest {}, 1);
    std::optional<dsm::BatchResult> batch = Batch(1, std::chrono::seconds(10));
    ASSERT_TRUE(batch) << "waited 10 s for the batch's end";
    ASSERT_EQ(batch->pages.size(), 2u);
    EXPECT_EQ(pixelsSeen, (std::vector<int> { FakePagePixel(1), FakePagePixel(2) }));

    dsm::Page& made = batch->pages[0];
    ASSERT_TRUE(made.dib);
    EXPECT_EQ(made.rows.Descriptor(), -1);
    EXPECT_EQ(made.dib->Take(), 77u);

    dsm::Page& kept = batch->pages[1];
    EXPECT_FALSE(kept.dib);
    EXPECT_EQ(FirstPixel(kept), FakePagePixel(2));
    // Of the two spool files, this process holds the kept page's alone.
    std::size_t held = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        held += !error && target.rfind(spool.Path() + "/", 0) == 0;
    }
    EXPECT_EQ(held, 1u);
}
