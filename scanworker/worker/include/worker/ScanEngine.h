#pragma once

#include "scanworker/Batch.h"
#include "scanworker/Devices.h"
#include "worker/FrameConversion.h"
#include "worker/SaneApi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dsm {

// The device and SANE as the engine's thread holds them, for work done there
// on behalf of the source's dialog.
struct SaneSession {
    const SaneApi& api;
    bool ready; // SANE initialised
    SaneDevice& device;
    std::string& deviceName;
};

struct BatchSettings {
    // Take the pages from the document feeder, until it is empty.
    bool feeder = false;
    // Run on the engine's thread before the first page: chooses the device
    // and sets its options (the source already chosen, so the feeder flag
    // alone decides how many pages). A text is why the batch cannot start.
    std::function<std::optional<std::string>(SaneSession&)> prepare;
    // Given each page the moment it is finished, on the engine's thread;
    // without it the pages wait in the batch's result.
    std::function<void(Page&&)> pageDone;
};

// Drives one SANE device on a thread of its own: every SANE call of a source
// is made there, from sane_init to sane_exit. Pages are spooled to files as
// they arrive; `notify` is called on that thread when a batch has ended.
class ScanEngine {
public:
    using Notify = std::function<void(BatchId batch)>;

    ScanEngine(const SaneApi& api, std::string spoolFolder, Notify notify);
    // Cancels what runs, waits for the thread, closes the device and lets go
    // of SANE; every spool file is gone with it.
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    // The device is closed and SANE let go of by whoever destroys the
    // engine, after its thread has ended, instead of by that thread: for
    // when the library is being unloaded and the loader's lock is held by the
    // destroying thread (sane_exit unloads backends, which would wait for
    // that lock).
    void ReleaseSaneOnDestruction() { releaseOnDestruction_ = true; }

    // Initialises SANE and opens the first device; waits for the answer of
    // the probe already asked for, if any.
    DeviceInfo Probe();
    // Asks for the probe without waiting for it; `done` is told the answer
    // on the engine's thread.
    void StartProbe(std::function<void(const DeviceInfo&)> done = {});
    // Runs `task` on the engine's thread, after what is queued; returns at
    // once.
    void Post(std::function<void(SaneSession&)> task);
    // Any thread.
    ScanProgress Progress() const
    {
        return { progressPage_.load(), progressPermille_.load(), progressBytes_.load() };
    }
    // Scans a batch; returns at once.
    void Start(const BatchSettings& settings, BatchId batch);
    // Every batch started so far stops at its next read; the page in
    // progress is dropped, the pages done are kept.
    void Cancel();
    // The result of `batch`, once notified; none for
    // another batch (an older one is dropped).
    std::optional<BatchResult> Take(BatchId batch);

private:
    enum class Command { Probe, Scan, Quit, Task };
    struct Job {
        Command command;
        BatchSettings settings;
        BatchId batch = 0;
        std::function<void(SaneSession&)> task = {};
    };

    void Run();
    void DoProbe();
    BatchResult DoBatch(const BatchSettings& settings);
    SANE_Status ScanPage(std::optional<Page>& page, std::string& error);
    SANE_Status ReadFrame(
        const FrameShape& frame, SANE_Int lines, bool first, Page& page, std::string& error);
    bool SetSource(const std::string& value);
    double Resolution();

    const SaneApi& api_;
    const std::string spoolFolder_;
    const Notify notify_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::optional<DeviceInfo> probed_;
    bool probeAsked_ = false;
    std::function<void(const DeviceInfo&)> probeDone_;
    std::condition_variable probedWake_;
    BatchOutcome result_;
    BatchId lastStarted_ = 0;
    std::atomic<BatchId> cancelledUpTo_ { 0 };
    // The batch the thread is scanning.
    std::atomic<BatchId> running_ { 0 };
    bool Cancelled() const { return running_ <= cancelledUpTo_; }

    std::atomic<bool> releaseOnDestruction_ { false };
    std::atomic<int> progressPage_ { 0 };
    std::atomic<int> progressPermille_ { 0 };
    std::atomic<std::uint64_t> progressBytes_ { 0 };

    // Only the engine's thread touches these (and the destructor after it).
    std::optional<SaneInit> init_;
    SaneDevice device_;
    std::string deviceName_;
    int frameShare_ = 1;
    int frameIndex_ = 0;
    std::string feederSource_;
    std::string flatbedSource_;

    std::thread thread_;
};

} // namespace dsm
