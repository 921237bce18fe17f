/*
 * Runs scanner requests in a worker at the far end of a socket pair, which a launcher starts
 * either as a child process or as a thread. ScanWorker sends a request and returns; one reader
 * thread per connection receives the answers, stores them under lock_ and watches the deadlines.
 * Callers collect answers by polling with the number or generation of their request, so a late or
 * superseded answer is not mistaken for the current one. When the worker dies or is killed for
 * silence, the reader turns whatever was still pending into an error answer. The next request then
 * clears the dead connection away and starts a new worker.
 */
#include "ScanWorker.h"

#include "WorkerProtocol.h"
#include "WorkerServer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dsm {

namespace {
constexpr const char* kWorkerName = "picmerge-scan-worker";
// The net backend's connect timeout, for the worker, unless the user set one:
// a host that drops connection attempts otherwise holds up every search.
constexpr const char* kNetTimeout = "SANE_NET_TIMEOUT=10";
// What the source says when the worker is gone; the reason follows.
constexpr const char* kConnectionLost = "与扫描仪的连接中断";
// As SANE words a cancelled scan.
constexpr const char* kCancelled = "扫描已取消：Operation was cancelled";

// Not std::to_string: its digit table is a unique symbol, and a library with
// one is never unloaded.
std::string Number(long long value)
{
    // The longest 64-bit value, -9223372036854775808, takes 20 characters and the terminator, so
    // it fits in 24.
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    return text;
}

// The time named by a variable in whole seconds, or `fallback`.
std::chrono::milliseconds Seconds(const char* variable, std::chrono::milliseconds fallback)
{
    const char* text = std::getenv(variable);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Accepts only a plain number from 1 to 86400: "90" gives 90 seconds, while "90s", "0", "-5"
    // and a number too large for long all give the fallback.
    if (*end != '\0' || value <= 0 || value > 24 * 3600)
        return fallback;
    return std::chrono::seconds(value);
}

// Turns a waitpid status into the text shown after the connection-lost message. A normal exit with
// status 0 gives an empty string, which Ended takes to mean that there is nothing to add.
std::string Describe(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // The name comes without its prefix and is null for a number that has none: signal 11
        // reads "11 SIGSEGV", an unnamed one just the number.
        const char* name = sigabbrev_np(signal);
        return "扫描程序意外终止（信号 " + Number(signal) + (name ? std::string(" SIG") + name : "") + "）";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "扫描程序意外退出（状态 " + Number(WEXITSTATUS(status)) + "）";
    return std::string();
}

// Owns one child process from launch until it is reaped. lock_ covers both the reaping and the
// signalling, so Kill on one thread cannot fall between waitpid releasing the number and reaped_
// being set on another.
class ExecutableProcess : public WorkerProcess {
public:
    explicit ExecutableProcess(pid_t pid)
        : pid_(pid)
    {
    }
    ~ExecutableProcess() override
    {
        // A worker that has already exited is only reaped here; one still running is killed and
        // given up to five seconds to disappear, so that it does not remain as a zombie.
        if (!Wait(0)) {
            Kill();
            Wait(5000);
        }
    }
    void Kill() override
    {
        std::lock_guard lock(lock_);
        // Never once reaped: the number may belong to another process by then.
        if (!reaped_)
            kill(pid_, SIGKILL);
    }
    bool Wait(int milliseconds) override
    {
        // Polls with WNOHANG every 2 ms instead of blocking in waitpid, which keeps the timeout
        // exact enough and leaves the lock free between tries for Kill. With 0 milliseconds it
        // makes a single try.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            {
                std::lock_guard lock(lock_);
                if (reaped_)
                    return true;
                int status = 0;
                const pid_t done = waitpid(pid_, &status, WNOHANG);
                // ECHILD means there is no such child left to wait for, for example because other
                // code in the program reaped it. It counts as ended, with status 0 because the
                // real one is unknown.
                if (done == pid_ || (done < 0 && errno == ECHILD)) {
                    reaped_ = true;
                    status_ = done == pid_ ? status : 0;
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::string HowItEnded() const override
    {
        std::lock_guard lock(lock_);
        // Empty while the process is still running, so call it after a Wait that returned true.
        return reaped_ ? Describe(status_) : std::string();
    }

private:
    const pid_t pid_;
    mutable std::mutex lock_;
    bool reaped_ = false;
    int status_ = 0;
};

// Starts the worker program with its end of the socket pair. Launch takes ownership of the socket
// and closes it in this process on success and on failure, so the caller must not close it again.
class ExecutableLauncherImpl : public WorkerLauncher {
public:
    ExecutableLauncherImpl(std::string spoolFolder, std::string path)
        : spoolFolder_(std::move(spoolFolder))
        , path_(std::move(path))
    {
    }
    std::unique_ptr<WorkerProcess> Launch(int socket, std::string& error) override
    {
        const std::string& path = path_;
        if (access(path.c_str(), X_OK) != 0) {
            error = "找不到扫描程序 " + path + "：" + std::strerror(errno);
            close(socket);
            return nullptr;
        }
        // The worker finds its end of the pair as descriptor 3.
        const int above = fcntl(socket, F_DUPFD_CLOEXEC, 10);
        close(socket);
        if (above < 0) {
            error = std::string("无法启动扫描程序：") + std::strerror(errno);
            return nullptr;
        }
        std::vector<std::string> arguments { path, "--socket=3", "--parent=" + Number(getpid()),
            "--spool=" + spoolFolder_ };
        // These pointers lead into the strings of `arguments`, so that vector must neither change
        // nor go away before posix_spawn returns.
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        bool timeoutSet = false;
        for (char** e = environ; e && *e; ++e) {
            // 17 is the length of "SANE_NET_TIMEOUT=". Comparing with the equals sign avoids
            // matching a longer variable name, and a variable set to an empty value still counts
            // as the user's choice.
            timeoutSet = timeoutSet || std::strncmp(*e, "SANE_NET_TIMEOUT=", 17) == 0;
            envp.push_back(*e);
        }
        std::string timeout = kNetTimeout;
        if (!timeoutSet)
            envp.push_back(timeout.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, above, 3);
        pid_t pid = 0;
        // posix_spawn returns the error number itself, so the message below uses `failed` and not
        // errno.
        const int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copy by now. If this one stayed open, the reader would not see the
        // connection end when the worker exits.
        close(above);
        if (failed != 0) {
            error = std::string("无法启动扫描程序：") + std::strerror(failed);
            return nullptr;
        }
        return std::make_unique<ExecutableProcess>(pid);
    }

private:
    const std::string spoolFolder_;
    const std::string path_;
};

// Runs the same worker loop on a thread of this process. A thread cannot be killed, so Kill only
// shuts the socket down and the destructor then waits for however long the thread needs to return.
class ThreadProcess : public WorkerProcess {
public:
    ThreadProcess(const SaneApi& api, const std::string& spoolFolder, int socket)
        : socket_(socket)
    {
        // The folder is copied into the thread, but `api` is held by reference and has to outlive
        // it. The thread is started in the constructor's body, when the lock, the condition and
        // done_ already exist.
        thread_ = std::thread([this, &api, spoolFolder] {
            ServeWorker(socket_, api, spoolFolder, false);
            // Lets the other end see the connection close, as it would if a process had exited;
            // the descriptor itself stays open until the destructor.
            shutdown(socket_, SHUT_RDWR);
            std::lock_guard lock(lock_);
            done_ = true;
            ended_.notify_all();
        });
    }
    ~ThreadProcess() override
    {
        Kill();
        if (thread_.joinable())
            thread_.join();
        // Closed only after the join: while the thread runs, a freed number could be reused for
        // another file, and the thread would then read from that.
        close(socket_);
    }
    void Kill() override { shutdown(socket_, SHUT_RDWR); }
    bool Wait(int milliseconds) override
    {
        {
            std::unique_lock lock(lock_);
            if (!ended_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return done_; }))
                return false;
        }
        // done_ is set as the thread's last step, so this join is short. The destructor checks
        // joinable() because a successful Wait has already joined.
        if (thread_.joinable())
            thread_.join();
        return true;
    }
    std::string HowItEnded() const override { return std::string(); }

private:
    const int socket_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// Hands its SaneApi reference on to each thread it starts, so the api must outlive the launcher
// and its workers.
class ThreadLauncherImpl : public WorkerLauncher {
public:
    ThreadLauncherImpl(const SaneApi& api, std::string spoolFolder)
        : api_(api)
        , spoolFolder_(std::move(spoolFolder))
    {
    }
    std::unique_ptr<WorkerProcess> Launch(int socket, std::string&) override
    {
        return std::make_unique<ThreadProcess>(api_, spoolFolder_, socket);
    }

private:
    const SaneApi& api_;
    const std::string spoolFolder_;
};
} // namespace

std::string WorkerExecutablePath()
{
    std::string self;
    Dl_info info {};
    // Asks the loader which file holds this very function, which finds the worker next to the
    // library even when the program lies elsewhere. A relative name is refused, since it would
    // depend on the current folder.
    if (dladdr(reinterpret_cast<void*>(&WorkerExecutablePath), &info) && info.dli_fname
        && info.dli_fname[0] == '/')
        self = info.dli_fname;
    if (self.empty()) {
        // Linked into the program itself, whose name the loader may hold as
        // it was typed.
        char buffer[PATH_MAX];
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        // readlink adds no terminator and returns -1 on failure, so the length decides how much is
        // taken, if anything.
        if (length > 0)
            self.assign(buffer, static_cast<std::size_t>(length));
    }
    const std::size_t slash = self.rfind('/');
    // Swaps the file name for the worker's: "/opt/app/lib.so" gives
    // "/opt/app/picmerge-scan-worker". With no path found at all, the current folder is used.
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + kWorkerName;
}

std::string DefaultSpoolFolder()
{
    std::error_code error;
    // The overload with an error code does not throw for a missing or unusable temporary folder;
    // that case falls back to /tmp.
    const std::string folder = std::filesystem::temp_directory_path(error).string();
    return error || folder.empty() ? std::string("/tmp") : folder;
}

std::unique_ptr<WorkerLauncher> ExecutableLauncher(std::string spoolFolder, std::string path)
{
    if (path.empty())
        path = WorkerExecutablePath();
    return std::make_unique<ExecutableLauncherImpl>(std::move(spoolFolder), std::move(path));
}

std::unique_ptr<WorkerLauncher> ThreadLauncher(const SaneApi& api, std::string spoolFolder)
{
    return std::make_unique<ThreadLauncherImpl>(api, std::move(spoolFolder));
}

WorkerTimes WorkerTimes::FromEnvironment()
{
    WorkerTimes times;
    // Only these two limits can be set from outside. The member's default is passed as the
    // fallback, so an unset or unusable variable changes nothing.
    times.stall = Seconds("PICMERGE_SCAN_STALL_SECONDS", times.stall);
    times.request = Seconds("PICMERGE_SCAN_REQUEST_SECONDS", times.request);
    return times;
}

// One connection to one worker, with the thread that reads from it. The reader uses a bare pointer
// to it, so a Link may be destroyed only after that thread has been joined, which StopLink sees
// to.
struct ScanWorker::Link {
    int fd = -1;
    std::unique_ptr<WorkerProcess> process;
    std::thread reader;
    // Being stopped on purpose: what its end leaves undone is not reported.
    std::atomic<bool> quiet { false };
    // Under the worker's lock.
    bool ended = false;
    // Set once by the reader when a deadline passes. It takes precedence over how the process
    // ended, which would otherwise just report the kill.
    std::string killedBecause;
    // Opens and applies sent and not yet answered: the worker answers in
    // order, so only the answer to the last one sent is the one awaited.
    int optionsUnanswered = 0;
};

ScanWorker::ScanWorker(WorkerLauncher& launcher, Notify notify, WorkerTimes times)
    : launcher_(launcher)
    , notify_(std::move(notify))
    , times_(times)
{
}

ScanWorker::~ScanWorker()
{
    StopLink(true);
}

// Returns the live connection or builds a new one; null means that `error` says why. Call it
// without lock_ held: it takes the lock itself, and StopLink may wait for a reader that needs it.
ScanWorker::Link* ScanWorker::EnsureLink(std::string& error)
{
    {
        std::lock_guard lock(lock_);
        if (link_ && !link_->ended)
            return link_.get();
    }
    // A link whose worker has ended still holds a finished thread and an open descriptor; this
    // releases them before they are replaced.
    StopLink(false);
    int pair[2];
    // SOCK_SEQPACKET keeps each message whole and in order, and also reports when the other end
    // closes.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("无法启动扫描程序：") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<WorkerProcess> process = launcher_.Launch(pair[1], error);
    if (!process) {
        // Launch has already disposed of pair[1], so only this end is left to close.
        close(pair[0]);
        return nullptr;
    }
    auto link = std::make_unique<Link>();
    link->fd = pair[0];
    link->process = std::move(process);
    Link* raw = link.get();
    {
        std::lock_guard lock(lock_);
        link_ = std::move(link);
    }
    raw->reader = std::thread([this, raw] { Read(raw); });
    return raw;
}

// Takes the link out of link_ first, so that no one else can send on it, then ends the worker and
// joins the reader. Must not be called from the reader thread, which would be joining itself, nor
// with lock_ held.
void ScanWorker::StopLink(bool gracefully)
{
    std::unique_ptr<Link> link;
    {
        std::lock_guard lock(lock_);
        link = std::move(link_);
    }
    if (!link)
        return;
    // Has to come before the Quit message; otherwise the reader could report the intended end as a
    // lost connection.
    link->quiet = true;
    if (gracefully) {
        wire::Send(link->fd, wire::Writer(wire::Type::Quit));
        std::unique_lock lock(lock_);
        // Ended sets the flag and notifies. If the worker does not leave within times_.quit, the
        // kill below ends it anyway.
        changed_.wait_for(lock, times_.quit, [&link] { return link->ended; });
    }
    link->process->Kill();
    // Wakes a reader that is still polling or receiving, so the join does not depend on the
    // worker's process having closed its end.
    shutdown(link->fd, SHUT_RDWR);
    if (link->reader.joinable())
        link->reader.join();
    close(link->fd);
}

void ScanWorker::Read(Link* link)
{
    for (;;) {
        pollfd p { link->fd, POLLIN, 0 };
        // Waking at least every 50 ms lets the deadlines below be checked while the worker sends
        // nothing. An interrupted poll counts as such a wake-up.
        const int ready = poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            wire::Message message;
            if (!wire::Receive(link->fd, message))
                break;
            Handle(link, message);
        }
        bool kill = false;
        {
            std::lock_guard lock(lock_);
            const Clock::time_point now = Clock::now();
            // A question to the user stops every clock until it is answered.
            if (!link->quiet && !question_ && link->killedBecause.empty()) {
                // Tested before the stall, so a scan that hangs after the user cancelled ends as
                // cancelled and not as a scanner failure. A device search that waits for the probe
                // has no deadline of its own, as the probe's covers it.
                if (scanning_ && cancelAsked_ && now > cancelDeadline_) {
                    link->killedBecause = kCancelled;
                } else if (scanning_ && now - lastActivity_ > times_.stall) {
                    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(times_.stall).count();
                    link->killedBecause = "扫描仪在 " + Number(seconds) + " 秒内没有送来数据，扫描已停止";
                } else if ((probePending_ && now > probeDeadline_)
                    || (devicesPendingFor_ && !devicesFromProbe_ && now > devicesDeadline_)
                    || (optionsPendingFor_ && now > optionsDeadline_)) {
                    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(times_.request).count();
                    link->killedBecause = "扫描仪在 " + Number(seconds) + " 秒内没有应答";
                }
                kill = !link->killedBecause.empty();
            }
        }
        if (kill)
            link->process->Kill();
    }
    Ended(link);
}

// Applies one message to the shared state, under the lock. Answers nobody waits for any more are
// read and dropped.
void ScanWorker::Handle(Link* link, const wire::Message& message)
{
    // A descriptor that came with the message belongs to this function. It is closed at the end
    // unless a page adopts it and sets `fd` to -1.
    int fd = message.fd;
    wire::Reader r = message.Fields();
    std::optional<std::uint32_t> ended;
    {
        std::lock_guard lock(lock_);
        const Clock::time_point now = Clock::now();
        switch (message.type) {
        case wire::Type::Probed: {
            DeviceInfo info = wire::GetDeviceInfo(r);
            if (!r.Ok())
                info = DeviceInfo { false, "", false, "扫描程序的应答无法识别", {}, "扫描程序的应答无法识别" };
            // The probe's answer also serves a device search that was tied to it. The list is
            // copied out here, before `info` is moved away below.
            if (devicesFromProbe_ && devicesPendingFor_) {
                devices_.emplace(devicesPendingFor_, DevicesAnswer { info.devices, info.listError });
                devicesPendingFor_ = 0;
            }
            devicesFromProbe_ = false;
            probed_ = std::move(info);
            probePending_ = false;
            break;
        }
        case wire::Type::Devices: {
            DevicesAnswer answer;
            answer.error = r.Str();
            answer.devices = wire::GetDevices(r);
            if (devicesPendingFor_ && !devicesFromProbe_) {
                devices_.emplace(devicesPendingFor_, std::move(answer));
                devicesPendingFor_ = 0;
            }
            break;
        }
        case wire::Type::Options: {
            OptionsAnswer answer;
            answer.error = r.Str();
            answer.options = wire::GetOptions(r);
            // Example: an Open and two Applies sent in quick succession make the count 3. The
            // first two answers bring it to 2 and 1 and are dropped; the third brings it to 0 and
            // is stored under the latest number.
            if (link->optionsUnanswered > 0)
                --link->optionsUnanswered;
            if (optionsPendingFor_ && link->optionsUnanswered == 0) {
                options_.emplace(optionsPendingFor_, std::move(answer));
                optionsPendingFor_ = 0;
            }
            break;
        }
        case wire::Type::Progress: {
            const std::uint32_t batch = r.U32();
            ScanProgress progress;
            progress.page = r.I32();
            progress.permille = r.I32();
            progress.bytes = r.U64();
            if (scanning_ && batch == generation_ && r.Ok()) {
                // Only a change in bytes or page counts as activity. A worker that keeps repeating
                // the same figures does not hold off the stall limit.
                if (progress.bytes != progress_.bytes || progress.page != progress_.page)
                    lastActivity_ = now;
                progress_ = progress;
            }
            break;
        }
        case wire::Type::PageDone: {
            const std::uint32_t batch = r.U32();
            const std::uint32_t kind = r.U32();
            // Braces guarantee that the fields are read from left to right, in the order they were
            // sent; in the parentheses of a call that order would not be fixed.
            Page page { SpoolFile::Adopt(fd), DibKind::Gray8, r.I32(), r.I32(), r.F64(), r.F64() };
            fd = -1;
            // The kind is checked as a number before it is cast to the enum. A page that fails any
            // test is dropped, and its file goes with the local `page`.
            if (scanning_ && batch == generation_ && r.Ok() && kind <= static_cast<std::uint32_t>(DibKind::Rgb24)
                && page.width > 0 && page.height > 0 && page.rows.Descriptor() >= 0) {
                page.kind = static_cast<DibKind>(kind);
                pages_.push_back(std::move(page));
                lastActivity_ = now;
            }
            break;
        }
        case wire::Type::BatchEnd: {
            const std::uint32_t batch = r.U32();
            const std::string error = r.Str();
            const bool cancelled = r.U32() != 0;
            if (scanning_ && batch == generation_) {
                EndBatchLocked(error.empty() ? std::nullopt : std::optional<std::string>(error), cancelled);
                // Remembered so that notify_ can run after the lock is released; a callback that
                // calls Take would otherwise block on the same mutex.
                ended = batch;
            }
            break;
        }
        case wire::Type::AuthAsk:
            if (allowQuestions_ && !link->quiet) {
                question_ = r.Str();
            } else {
                // With questions not allowed, or while stopping, the refusal goes back at once, so
                // the worker is not left waiting for an answer.
                wire::Send(link->fd, wire::Writer(wire::Type::AuthAnswer).U32(0).Str("").Str(""));
            }
            break;
        default:
            break;
        }
    }
    if (fd >= 0)
        close(fd);
    if (ended && notify_)
        notify_(*ended);
}

// Moves the batch from running to finished; the caller holds lock_. Pages received so far are kept
// even after an error or a cancel, and a previous result not yet taken is replaced.
void ScanWorker::EndBatchLocked(std::optional<std::string> error, bool cancelled)
{
    BatchResult result;
    result.pages = std::move(pages_);
    pages_.clear();
    result.error = std::move(error);
    result.cancelled = cancelled;
    result_ = std::move(result);
    resultGeneration_ = generation_;
    scanning_ = false;
    cancelAsked_ = false;
}

// The reader's last step. It can take several seconds to wait for the process, so it does that
// before locking, and then gives each pending request an answer with the reason.
void ScanWorker::Ended(Link* link)
{
    // The socket may close slightly before the process has exited. This short wait lets the real
    // exit status be read instead of that of a kill.
    if (!link->process->Wait(500)) {
        link->process->Kill();
        link->process->Wait(5000);
    }
    const std::string how = link->process->HowItEnded();
    std::optional<std::uint32_t> ended;
    {
        std::lock_guard lock(lock_);
        link->ended = true;
        changed_.notify_all();
        if (link->quiet)
            return;
        // A deadline's own text comes first, then the bare connection-lost message, or that
        // message with the exit details, such as "信号 11 SIGSEGV" after a crash.
        const std::string reason = !link->killedBecause.empty() ? link->killedBecause
            : how.empty()                                        ? std::string(kConnectionLost)
                                                                 : std::string(kConnectionLost) + "：" + how;
        if (probePending_) {
            probed_ = DeviceInfo { false, "", false, reason, {}, reason };
            probePending_ = false;
        }
        if (devicesPendingFor_) {
            devices_.emplace(devicesPendingFor_, DevicesAnswer { {}, reason });
            devicesPendingFor_ = 0;
            devicesFromProbe_ = false;
        }
        if (optionsPendingFor_) {
            options_.emplace(optionsPendingFor_, OptionsAnswer { DeviceOptions {}, reason });
            optionsPendingFor_ = 0;
        }
        question_.reset();
        if (scanning_) {
            // Stopped while being cancelled: a cancel, whatever stopped it.
            if (cancelAsked_ || link->killedBecause == kCancelled)
                EndBatchLocked(std::string(kCancelled), true);
            else
                EndBatchLocked(reason, false);
            ended = generation_;
        }
    }
    changed_.notify_all();
    // Runs on the reader thread, as in Handle, so the callback must not make calls that could stop
    // or replace the link.
    if (ended && notify_)
        notify_(*ended);
}

// Sends the probe at most once per ScanWorker; later calls return at once, whether or not the
// answer has come.
void ScanWorker::StartProbe()
{
    {
        std::lock_guard lock(lock_);
        if (probeAsked_)
            return;
        probeAsked_ = true;
    }
    std::string error;
    Link* link = EnsureLink(error);
    std::lock_guard lock(lock_);
    if (!link) {
        probed_ = DeviceInfo { false, "", false, error, {}, error };
        return;
    }
    // The pending flag and deadline are set and the request sent under one lock, so the reader
    // cannot handle the answer before it is expected.
    probePending_ = true;
    probeDeadline_ = Clock::now() + times_.request;
    wire::Send(link->fd, wire::Writer(wire::Type::Probe));
}

std::optional<DeviceInfo> ScanWorker::Probed() const
{
    std::lock_guard lock(lock_);
    return probed_;
}

DeviceInfo ScanWorker::Probe()
{
    StartProbe();
    std::unique_lock lock(lock_);
    // The reader ends a probe that takes too long; this bound only guards
    // against that never happening.
    const Clock::time_point until = Clock::now() + times_.request + std::chrono::seconds(10);
    while (!probed_) {
        if (question_) {
            // Nobody answers while this thread waits.
            lock.unlock();
            // Answer takes the lock itself, so it has to be released around this call.
            Answer(false, std::string(), std::string());
            lock.lock();
            continue;
        }
        // Handle does not signal changed_ for a probe's answer; waking every 50 ms is what notices
        // it, and also a question that has come up.
        if (changed_.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(50)))
                == std::cv_status::timeout
            && Clock::now() >= until)
            break;
    }
    // The timeout is stored as the probe's result, so later callers get it without waiting again.
    if (!probed_)
        probed_ = DeviceInfo { false, "", false, "查找扫描仪超时", {}, "查找扫描仪超时" };
    return *probed_;
}

// Returns a number to pass to TakeDevices. A search takes the probe's result if there is one,
// waits for a probe under way, or else asks the worker; `fresh` skips the first two. A newer
// search makes the number of an older one useless.
int ScanWorker::FindDevices(bool fresh)
{
    int asked = 0;
    {
        std::lock_guard lock(lock_);
        asked = ++devicesAsked_;
        devicesPendingFor_ = 0;
        devicesFromProbe_ = false;
        if (!fresh && probeAsked_) {
            // The probe's search is this opening's one.
            if (probed_) {
                devices_.emplace(asked, DevicesAnswer { probed_->devices, probed_->listError });
                return asked;
            }
            if (probePending_) {
                devicesPendingFor_ = asked;
                devicesFromProbe_ = true;
                return asked;
            }
        }
    }
    // A new search gets a new worker: a connection that an earlier one left
    // behind (a restarted network scanner) is never used again.
    if (fresh)
        StopLink(true);
    std::string error;
    Link* link = EnsureLink(error);
    std::lock_guard lock(lock_);
    if (!link) {
        devices_.emplace(asked, DevicesAnswer { {}, error });
        return asked;
    }
    devicesPendingFor_ = asked;
    devicesDeadline_ = Clock::now() + times_.request;
    wire::Send(link->fd, wire::Writer(wire::Type::List));
    return asked;
}

std::optional<DevicesAnswer> ScanWorker::TakeDevices(int asked)
{
    std::lock_guard lock(lock_);
    // Empty both while the search is running and when a newer one has replaced it. A matching
    // answer is handed out once.
    if (!devices_ || devices_->first != asked)
        return std::nullopt;
    DevicesAnswer answer = std::move(devices_->second);
    devices_.reset();
    return answer;
}

int ScanWorker::OpenDevice(const std::string& name)
{
    return AskForOptions(name, wire::Writer(wire::Type::Open).Str(name));
}

int ScanWorker::Apply(const ScanChoice& choice)
{
    wire::Writer request(wire::Type::Apply);
    wire::Put(request, choice);
    return AskForOptions(choice.device, request);
}

// Shared by OpenDevice and Apply. Numbering, counting and sending happen under one lock, so
// requests reach the worker in the order of their numbers, which the count in Handle relies on.
int ScanWorker::AskForOptions(const std::string& device, const wire::Writer& request)
{
    std::string error;
    Link* link = EnsureLink(error);
    std::lock_guard lock(lock_);
    const int asked = ++optionsAsked_;
    if (!link) {
        // With no worker the failure is stored as an ordinary answer that carries the device's
        // name, so callers have just one way to learn the outcome.
        DeviceOptions options;
        options.name = device;
        options_.emplace(asked, OptionsAnswer { options, error });
        optionsPendingFor_ = 0;
        return asked;
    }
    optionsPendingFor_ = asked;
    optionsDeadline_ = Clock::now() + times_.request;
    ++link->optionsUnanswered;
    wire::Send(link->fd, request);
    return asked;
}

std::optional<OptionsAnswer> ScanWorker::TakeOptions(int asked)
{
    std::lock_guard lock(lock_);
    if (!options_ || options_->first != asked)
        return std::nullopt;
    OptionsAnswer answer = std::move(options_->second);
    options_.reset();
    return answer;
}

// Begins a batch under the caller's generation number. Success returns straight after sending, and
// the reader notifies later; a failure to start ends the batch here and notifies on the calling
// thread.
void ScanWorker::Start(const ScanRequest& request, std::uint32_t generation)
{
    std::string error;
    Link* link = EnsureLink(error);
    {
        std::lock_guard lock(lock_);
        // The state is reset before the request goes out, and the lock is held throughout, so the
        // first progress or page message already meets the new generation.
        generation_ = generation;
        pages_.clear();
        progress_ = ScanProgress {};
        lastActivity_ = Clock::now();
        cancelAsked_ = false;
        result_.reset();
        scanning_ = true;
        if (link) {
            wire::Writer w(wire::Type::Scan);
            // The third number says whether a choice follows: 1 with its fields after it, or 0 and
            // nothing more.
            w.U32(generation).U32(request.feeder).U32(request.choice.has_value());
            if (request.choice)
                wire::Put(w, *request.choice);
            if (wire::Send(link->fd, w))
                return;
            error = kConnectionLost;
        }
        EndBatchLocked(error, false);
    }
    if (notify_)
        notify_(generation);
}

void ScanWorker::Cancel()
{
    std::lock_guard lock(lock_);
    // A repeated cancel is ignored, so pressing again does not push the deadline back. The batch
    // stays running until the worker reports its end or the reader kills it.
    if (!scanning_ || cancelAsked_ || !link_)
        return;
    cancelAsked_ = true;
    cancelDeadline_ = Clock::now() + times_.cancel;
    wire::Send(link_->fd, wire::Writer(wire::Type::Cancel));
}

ScanProgress ScanWorker::Progress() const
{
    std::lock_guard lock(lock_);
    return progress_;
}

std::optional<BatchResult> ScanWorker::Take(std::uint32_t generation)
{
    std::lock_guard lock(lock_);
    if (!result_ || resultGeneration_ != generation)
        return std::nullopt;
    std::optional<BatchResult> taken = std::move(result_);
    // A moved-from optional still counts as holding a value, so without the reset a second Take
    // would return an emptied result.
    result_.reset();
    return taken;
}

void ScanWorker::AllowQuestions(bool allow)
{
    std::lock_guard lock(lock_);
    // Affects questions that arrive from now on; one already pending stays until it is answered or
    // the connection ends.
    allowQuestions_ = allow;
}

std::optional<std::string> ScanWorker::PendingQuestion() const
{
    std::lock_guard lock(lock_);
    return question_;
}

// Passes on the user's reply, or a refusal when `given` is false, and clears the question, which
// sets the reader's clocks going again. With no question pending nothing is sent.
void ScanWorker::Answer(bool given, std::string user, std::string password)
{
    {
        std::lock_guard lock(lock_);
        if (question_ && link_) {
            wire::Writer w(wire::Type::AuthAnswer);
            w.U32(given).Str(user).Str(password);
            wire::Send(link_->fd, w);
            // The time spent answering is nobody's stall.
            const Clock::time_point now = Clock::now();
            lastActivity_ = now;
            // All three request deadlines are restarted, as the question does not tell which of
            // them was waiting; those with nothing pending are not looked at.
            probeDeadline_ = devicesDeadline_ = optionsDeadline_ = now + times_.request;
        }
        question_.reset();
    }
    // The strings were taken by value, so it is this call's own copies that are overwritten,
    // whether or not anything was sent.
    std::fill(user.begin(), user.end(), '\0');
    std::fill(password.begin(), password.end(), '\0');
}

} // namespace dsm
