#pragma once

#include "scanworker/Batch.h"
#include "scanworker/DeviceOptions.h"
#include "scanworker/Devices.h"
#include "scanworker/Page.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dsm {

namespace wire {
struct Message;
class Writer;
} // namespace wire

// A running worker, as its owner sees it.
class WorkerProcess {
public:
    virtual ~WorkerProcess() = default;
    // Ends it now, whatever it is doing. Harmless once it has ended.
    virtual void Kill() = 0;
    // Waits up to `milliseconds` for it to end; true once it has.
    virtual bool Wait(int milliseconds) = 0;
    // How it ended, when that says more than the socket closing: a signal or
    // an exit status.
    virtual std::string HowItEnded() const = 0;
};

// Starts workers: the executable beside this library, or (for tests and
// the fuzzer, scanworker/ThreadLauncher.h) a thread serving a SANE table of
// their own.
class WorkerLauncher {
public:
    virtual ~WorkerLauncher() = default;
    // `socket` is the worker's end of the pair, taken over whatever happens;
    // null with the reason when no worker could be started.
    virtual std::unique_ptr<WorkerProcess> Launch(int socket, std::string& error) = 0;
};

// The worker executable at `path`; by default picmerge-scan-worker found
// beside the code that calls this (the manager library, or a test program),
// never through PATH.
std::unique_ptr<WorkerLauncher> ExecutableLauncher(std::string spoolFolder, std::string path = {});
// Where that executable is looked for.
std::string WorkerExecutablePath();
// Where pages are spooled when no folder is given: the temporary folder
// (TMPDIR), or /tmp.
std::string DefaultSpoolFolder();

// How long the source waits for its worker before it gives up on it.
struct WorkerTimes {
    // A batch whose device sends nothing for this long is ended: longer
    // than a slow device takes to warm its lamp or pull in a page.
    std::chrono::milliseconds stall { 60000 };
    // From 取消 to a batch that has not stopped being ended by force.
    std::chrono::milliseconds cancel { 2000 };
    // Looking for devices, or opening one: a network scanner that accepts a
    // connection and never answers.
    std::chrono::milliseconds request { 30000 };
    // What a worker gets to quit by itself when the source closes.
    std::chrono::milliseconds quit { 100 };
    // The defaults, with PICMERGE_SCAN_STALL_SECONDS and
    // PICMERGE_SCAN_REQUEST_SECONDS when set.
    static WorkerTimes FromEnvironment();
};

// A finished device search, or the options of a device opened.
struct DevicesAnswer {
    std::vector<DeviceEntry> devices;
    std::string error;
};
struct OptionsAnswer {
    DeviceOptions options;
    std::string error;
};

// What a batch scans: the feeder or not, and the dialog's choice (none: the
// first device with its own settings).
struct ScanRequest {
    bool feeder = false;
    std::optional<ScanChoice> choice;
};

// A network scanner asking for a user name and password.
struct Question {
    std::uint32_t id = 0;
    std::string resource; // plain text
};

// The owner's side of its scanning worker. Every call returns at once (but
// Probe, which waits with a bound); the owner is told of each change through
// one callback, `news`, and takes the answers then. A worker that dies or
// hangs is never waited for beyond the times above; the next request starts
// a fresh one. Called from one thread, its owner's.
//
// Whatever the worker sends is taken as coming from a stranger: texts are
// made plain and cut, pages are taken only from regular files that hold
// them, and a worker that sends what it never would (a page that cannot be
// read, more pages than the process has descriptors for, a message that
// cannot be read) or stops reading what it is sent is ended, with the
// reason, the pages before kept.
class WorkerClient {
public:
    // Something the owner may take has changed: an answer, the progress, a
    // question asked or withdrawn, or a batch's end (`ended`: that batch).
    // Called on the client's threads, or within the owner's own call, never
    // with the client's lock held: the owner takes what it wants on its own
    // thread, and may be told more than once of the same change.
    using News = std::function<void(std::optional<BatchId> ended)>;

    WorkerClient(WorkerLauncher& launcher, News news, WorkerTimes times = WorkerTimes::FromEnvironment());
    // Asks the worker to quit; kills it when it does not at once.
    ~WorkerClient();
    WorkerClient(const WorkerClient&) = delete;
    WorkerClient& operator=(const WorkerClient&) = delete;

    // The first search of this opening, and the first device it found.
    void StartProbe();
    std::optional<DeviceInfo> Probed() const;
    // Waits for the probe, at most the request time.
    DeviceInfo Probe();

    // Looks for devices and answers the returned number: the probe's search
    // when it is still the only one; with `fresh`, a new worker's search,
    // so that nothing of an earlier connection is used again.
    int FindDevices(bool fresh);
    std::optional<DevicesAnswer> TakeDevices(int asked);
    int OpenDevice(const std::string& name);
    // Sets the choice's source and mode on its device (opening it when
    // needed) and describes it again, answered like OpenDevice: a device
    // offers other resolutions with another source or mode.
    int Apply(const ScanChoice& choice);
    std::optional<OptionsAnswer> TakeOptions(int asked);

    // Each page of the batches started from now on is also made into its
    // DIB by `prepare` the moment the worker hands it over, on the reader's
    // thread and outside the lock every other call takes, so that a window
    // taking the pages after the batch has only handles to pass. None: not.
    using Prepare = std::function<std::unique_ptr<PreparedDib>(const Page&)>;
    void PrepareDibs(Prepare prepare);
    void Start(const ScanRequest& request, BatchId batch);
    void Cancel();
    ScanProgress Progress() const;
    std::optional<BatchResult> Take(BatchId batch);

    // A network scanner asking for a user name and password, while an
    // answer is awaited. Without anyone to ask (AllowQuestions(false), the
    // default) it is refused at once; so is a question while nothing was
    // asked of the worker, and a second one in the same request or batch. A
    // question is withdrawn when what it was asked during is over, or
    // cancelled.
    void AllowQuestions(bool allow);
    std::optional<Question> PendingQuestion() const;
    // Answers the question `id`; nothing when it is no longer pending.
    void Answer(std::uint32_t id, bool given, std::string user, std::string password);

private:
    struct Link;
    using Clock = std::chrono::steady_clock;

    // The running worker, started afresh when there is none or it has
    // ended; null with the reason when none can be started.
    Link* EnsureLink(std::string& error);
    void StopLink(bool gracefully);
    // The reader thread of one worker: its messages, the clocks, its end.
    void Read(Link* link);
    // Takes one message; false at the end of the link.
    bool Receive(Link* link);
    void Handle(Link* link, const wire::Message& message);
    // Ends the worker for `reason` (the first one given stays); `broken`:
    // for what it sent, so that nothing more it sends is taken.
    void KillLocked(Link* link, const std::string& reason, bool broken);
    // Sends without waiting and without the lock; a worker that has left
    // the socket full is not reading, and is ended.
    void SendTo(Link* link, const wire::Writer& message);
    // Whether a request or a batch waits for the worker: what a question
    // may be asked during.
    bool AwaitingLocked() const;
    // Sends `request` (open or apply) for `device`; its answer is the
    // device's options.
    int AskForOptions(const std::string& device, const wire::Writer& request);
    void Ended(Link* link);
    void EndBatchLocked(std::optional<std::string> error, bool cancelled);
    // Wakes Probe and tells the owner; without the lock.
    void Tell(std::optional<BatchId> ended);

    WorkerLauncher& launcher_;
    const News news_;
    const WorkerTimes times_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::unique_ptr<Link> link_;

    bool probeAsked_ = false;
    std::optional<DeviceInfo> probed_;
    bool probePending_ = false;
    Clock::time_point probeDeadline_ {};

    int devicesAsked_ = 0;
    int devicesPendingFor_ = 0; // 0 when nothing is awaited
    bool devicesFromProbe_ = false;
    Clock::time_point devicesDeadline_ {};
    std::optional<std::pair<int, DevicesAnswer>> devices_;

    int optionsAsked_ = 0;
    int optionsPendingFor_ = 0;
    Clock::time_point optionsDeadline_ {};
    std::optional<std::pair<int, OptionsAnswer>> options_;

    bool scanning_ = false;
    BatchId batch_ = 0;
    std::vector<Page> pages_;
    Prepare prepareDib_;
    ScanProgress progress_ {};
    Clock::time_point lastActivity_ {};
    bool cancelAsked_ = false;
    Clock::time_point cancelDeadline_ {};
    BatchOutcome result_;
    // Pages one batch may hand over: each holds a descriptor until taken.
    std::size_t pageCap_ = 0;

    bool allowQuestions_ = false;
    std::optional<Question> question_;
    std::uint32_t questionsAsked_ = 0;
    // A question was put during the request or batch now awaited.
    bool askedThisRound_ = false;
};

} // namespace dsm
