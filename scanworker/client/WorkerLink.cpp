// The client's link to one running worker: starting it when there is none,
// its reader thread, the clocks that bound its time, and its end.
#include "WorkerLink.h"

#include "scanworker/WorkerProtocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dsm {

namespace client {
std::string Number(long long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    return text;
}
} // namespace client

namespace {
using client::kCancelled;
using client::kConnectionLost;
using client::kUnreadable;
using client::Number;

constexpr const char* kNotReading = "扫描程序不再接收消息，已被终止";
// Messages taken after the worker has ended: more than it has pages in
// flight, and a bound for a helper that inherited its socket.
constexpr int kMessagesAfterTheEnd = 4096;
// How long a worker ended by force is waited for; one stuck in the kernel
// is left to end when it can.
constexpr int kReapMilliseconds = 2000;

// The time named by a variable in whole seconds, or `fallback`.
std::chrono::milliseconds Seconds(const char* variable, std::chrono::milliseconds fallback)
{
    const char* text = std::getenv(variable);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0 || value > 24 * 3600)
        return fallback;
    return std::chrono::seconds(value);
}
} // namespace

WorkerTimes WorkerTimes::FromEnvironment()
{
    WorkerTimes times;
    times.stall = Seconds("PICMERGE_SCAN_STALL_SECONDS", times.stall);
    times.request = Seconds("PICMERGE_SCAN_REQUEST_SECONDS", times.request);
    return times;
}

WorkerClient::Link* WorkerClient::EnsureLink(std::string& error)
{
    {
        std::lock_guard lock(lock_);
        if (link_ && !link_->ended)
            return link_.get();
    }
    StopLink(false);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("无法启动扫描程序：") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<WorkerProcess> process = launcher_.Launch(pair[1], error);
    if (!process) {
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

void WorkerClient::StopLink(bool gracefully)
{
    std::unique_ptr<Link> link;
    {
        std::lock_guard lock(lock_);
        link = std::move(link_);
    }
    if (!link)
        return;
    link->quiet = true;
    if (gracefully) {
        SendTo(link.get(), wire::Writer(wire::Type::Quit));
        std::unique_lock lock(lock_);
        changed_.wait_for(lock, times_.quit, [&link] { return link->ended; });
    }
    link->process->Kill();
    link->killed = true;
    shutdown(link->fd, SHUT_RDWR);
    if (link->reader.joinable())
        link->reader.join();
    close(link->fd);
}

void WorkerClient::KillLocked(Link* link, const std::string& reason, bool broken)
{
    if (link->killedBecause.empty())
        link->killedBecause = reason;
    link->broken = link->broken || broken;
    link->killed = true;
    link->process->Kill();
}

void WorkerClient::SendTo(Link* link, const wire::Writer& message)
{
    // Gone: the reader sees the end of the link.
    if (wire::SendNow(link->fd, message) != wire::Sent::Full)
        return;
    std::lock_guard lock(lock_);
    KillLocked(link, kNotReading, true);
}

void WorkerClient::Read(Link* link)
{
    for (;;) {
        pollfd p { link->fd, POLLIN, 0 };
        const int ready = poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && !Receive(link))
            break;
        // Ended, by force or by itself: a helper that inherited its socket
        // may keep the link open for ever.
        if (link->killed || link->process->Wait(0))
            break;
        std::lock_guard lock(lock_);
        const Clock::time_point now = Clock::now();
        if (link->quiet || !link->killedBecause.empty())
            continue;
        // 取消 is bounded whatever is asked; a question to the user stops
        // the other clocks until it is answered.
        if (scanning_ && cancelAsked_ && now > cancelDeadline_) {
            KillLocked(link, kCancelled, false);
        } else if (!question_ && scanning_ && now - lastActivity_ > times_.stall) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(times_.stall).count();
            KillLocked(link, "扫描仪在 " + Number(seconds) + " 秒内没有送来数据，扫描已停止", false);
        } else if (!question_
            && ((probePending_ && now > probeDeadline_)
                || (devicesPendingFor_ && !devicesFromProbe_ && now > devicesDeadline_)
                || (optionsPendingFor_ && now > optionsDeadline_))) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(times_.request).count();
            KillLocked(link, "扫描仪在 " + Number(seconds) + " 秒内没有应答", false);
        }
    }
    // What it sent before it ended is taken: the pages before a fault are
    // kept. Up to a bound, for a helper that goes on sending.
    for (int i = 0; i < kMessagesAfterTheEnd; ++i) {
        pollfd p { link->fd, POLLIN, 0 };
        if (poll(&p, 1, 0) <= 0 || !Receive(link))
            break;
    }
    Ended(link);
}

bool WorkerClient::Receive(Link* link)
{
    wire::Message message;
    switch (wire::Receive(link->fd, message)) {
    case wire::Received::Got:
        Handle(link, message);
        return true;
    case wire::Received::Unreadable: {
        std::lock_guard lock(lock_);
        KillLocked(link, kUnreadable, true);
        return false;
    }
    case wire::Received::End:
        break;
    }
    return false;
}

void WorkerClient::Ended(Link* link)
{
    // Reaped within a bound: one ended by force at once; one whose link
    // ended is given a moment to end by itself first.
    if (!link->process->Wait(link->killed ? 0 : 500)) {
        link->process->Kill();
        link->process->Wait(kReapMilliseconds);
    }
    // A helper that inherited the worker's end learns that the link is over.
    shutdown(link->fd, SHUT_RDWR);
    const std::string how = link->process->HowItEnded();
    std::optional<BatchId> ended;
    {
        std::lock_guard lock(lock_);
        link->ended = true;
        changed_.notify_all();
        if (link->quiet)
            return;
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
            ended = batch_;
        }
    }
    Tell(ended);
}

void WorkerClient::Tell(std::optional<BatchId> ended)
{
    changed_.notify_all();
    if (news_)
        news_(ended);
}

} // namespace dsm
