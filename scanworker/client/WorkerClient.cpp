// The client's requests to its worker and the dispatch of what the worker
// sends back: searches, options, batches and their pages, questions. Whatever
// comes is checked and made plain before the owner may take it.
#include "scanworker/WorkerClient.h"

#include "WorkerLink.h"

#include "scanworker/WorkerProtocol.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dsm {

namespace {
using client::kConnectionLost;
using client::kUnreadable;
using client::Number;

// The most pages one batch hands over, when descriptors allow more: far
// beyond any feeder's stack.
constexpr std::size_t kMostPages = 4096;

wire::Writer Refusal()
{
    return wire::Encode(wire::AuthReply {});
}

// Pages a batch may hand over: each holds a descriptor until it is taken,
// so half of what the process may open, the other half left to the rest.
std::size_t PagesPerBatch()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMostPages;
    return static_cast<std::size_t>(std::clamp<rlim_t>(limit.rlim_cur / 2, 16, kMostPages));
}

// A resolution as the worker gives it; 0 (unknown) for one that is none.
double Dpi(double value)
{
    return std::isfinite(value) && value > 0 ? value : 0;
}

// Why a page handed over cannot be used, or nothing. Its file must be a
// regular file that can be read and holds every row the page claims, and
// the page no larger than the worker itself makes one: a short read would
// give rows of zeros, and a claim of any size a block of memory as large.
std::optional<std::string> Unusable(const Page& page, std::uint32_t kind)
{
    if (kind > static_cast<std::uint32_t>(DibKind::Rgb24))
        return "图像格式不明";
    if (page.width <= 0 || page.height <= 0)
        return "页面是空的";
    if (page.width > kMaxPixelsPerLine
        || static_cast<std::uint64_t>(DibRowBytes(static_cast<DibKind>(kind), page.width)) * page.height
            > kMaxImageBytes)
        return "页面太大";
    const int fd = page.rows.Descriptor();
    struct stat file {};
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_WRONLY || fstat(fd, &file) != 0
        || !S_ISREG(file.st_mode))
        return "页面不是可以读取的普通文件";
    if (static_cast<std::uint64_t>(file.st_size)
        < static_cast<std::uint64_t>(DibRowBytes(static_cast<DibKind>(kind), page.width)) * page.height)
        return "页面文件比页面小";
    return std::nullopt;
}

// Names are sent back to the worker as they came, so one that is not plain
// text is left out rather than changed; labels and reasons are made plain.
bool IsName(const std::string& name)
{
    return !name.empty() && name.size() <= wire::kMaxText && wire::IsPlainText(name);
}

void MakePlain(std::vector<DeviceEntry>& devices)
{
    std::vector<DeviceEntry> kept;
    for (DeviceEntry& device : devices) {
        if (!IsName(device.name))
            continue;
        device.label = wire::PlainText(device.label);
        kept.push_back(std::move(device));
    }
    devices = std::move(kept);
}

void MakePlain(DeviceInfo& info)
{
    info.name = wire::PlainText(info.name);
    info.error = wire::PlainText(info.error);
    info.listError = wire::PlainText(info.listError);
    MakePlain(info.devices);
}

// False when the options cannot be used at all: a device whose name is not
// the name it is opened by.
bool MakePlain(DeviceOptions& options)
{
    if (!options.name.empty() && !IsName(options.name))
        return false;
    std::vector<ModeChoice> modes;
    int current = -1;
    for (std::size_t i = 0; i < options.modes.size(); ++i) {
        if (!IsName(options.modes[i].saneMode))
            continue;
        if (static_cast<int>(i) == options.currentMode)
            current = static_cast<int>(modes.size());
        modes.push_back(std::move(options.modes[i]));
    }
    options.modes = std::move(modes);
    options.currentMode = current;
    std::erase_if(options.sources, [](const std::string& source) { return !IsName(source); });
    if (!IsName(options.currentSource))
        options.currentSource.clear();
    return true;
}
} // namespace

WorkerClient::WorkerClient(WorkerLauncher& launcher, News news, WorkerTimes times)
    : launcher_(launcher)
    , news_(std::move(news))
    , times_(times)
{
}

WorkerClient::~WorkerClient()
{
    StopLink(true);
}

bool WorkerClient::AwaitingLocked() const
{
    return (scanning_ && !cancelAsked_) || probePending_ || devicesPendingFor_ != 0 || optionsPendingFor_ != 0;
}

void WorkerClient::Handle(Link* link, const wire::Message& message)
{
    int fd = message.fd;
    std::optional<BatchId> ended;
    bool refuse = false;
    std::optional<Page> toPrepare;
    Prepare prepare;
    BatchId preparedFor = 0;
    {
        std::lock_guard lock(lock_);
        const Clock::time_point now = Clock::now();
        preparedFor = batch_;
        // Nothing more is taken from a worker ended for what it sent.
        switch (link->broken ? wire::Type {} : message.type) {
        case wire::Type::Probed: {
            DeviceInfo info;
            if (!wire::DecodeProbed(message, info))
                info = DeviceInfo { false, "", false, kUnreadable, {}, kUnreadable };
            MakePlain(info);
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
            wire::DevicesReply reply;
            DevicesAnswer answer;
            if (wire::DecodeDevices(message, reply))
                answer = DevicesAnswer { std::move(reply.devices), std::move(reply.error) };
            else
                answer = DevicesAnswer { {}, kUnreadable };
            answer.error = wire::PlainText(answer.error);
            MakePlain(answer.devices);
            if (devicesPendingFor_ && !devicesFromProbe_) {
                devices_.emplace(devicesPendingFor_, std::move(answer));
                devicesPendingFor_ = 0;
            }
            break;
        }
        case wire::Type::Options: {
            wire::OptionsReply reply;
            const bool whole = wire::DecodeOptions(message, reply);
            OptionsAnswer answer { std::move(reply.options), std::move(reply.error) };
            if (!whole || !MakePlain(answer.options)) {
                answer.options = DeviceOptions {};
                answer.error = kUnreadable;
            }
            answer.error = wire::PlainText(answer.error);
            if (link->optionsUnanswered > 0)
                --link->optionsUnanswered;
            if (optionsPendingFor_ && link->optionsUnanswered == 0) {
                options_.emplace(optionsPendingFor_, std::move(answer));
                optionsPendingFor_ = 0;
            }
            break;
        }
        case wire::Type::Progress: {
            wire::ProgressReport report;
            const bool whole = wire::DecodeProgress(message, report);
            ScanProgress progress;
            progress.page = std::max(report.page, 0);
            progress.permille = std::clamp(report.permille, -1, 1000);
            progress.bytes = report.bytes;
            if (scanning_ && report.batch == batch_ && whole) {
                if (progress.bytes != progress_.bytes || progress.page != progress_.page)
                    lastActivity_ = now;
                progress_ = progress;
            }
            break;
        }
        case wire::Type::PageDone: {
            wire::PageReport report;
            const bool whole = wire::DecodePageDone(message, report);
            const std::uint32_t kind = report.kind;
            Page page { SpoolFile::Adopt(fd), DibKind::Gray8, report.width, report.height, Dpi(report.xDpi),
                Dpi(report.yDpi) };
            fd = -1;
            if (!scanning_ || report.batch != batch_)
                break; // an earlier batch's: not wanted
            const std::string number = Number(static_cast<long long>(pages_.size()) + 1);
            if (!whole) {
                KillLocked(link, kUnreadable, true);
            } else if (pages_.size() >= pageCap_) {
                KillLocked(link, "扫描程序送来的页数超过了一批 " + Number(static_cast<long long>(pageCap_)) + " 页的上限",
                    true);
            } else if (const std::optional<std::string> why = Unusable(page, kind)) {
                KillLocked(link, "扫描程序送来的第 " + number + " 页无法使用：" + *why, true);
            } else {
                page.kind = static_cast<DibKind>(kind);
                lastActivity_ = now;
                if (prepareDib_) {
                    toPrepare.emplace(std::move(page));
                    prepare = prepareDib_;
                } else {
                    pages_.push_back(std::move(page));
                }
            }
            break;
        }
        case wire::Type::BatchEnd: {
            wire::BatchEndReport report;
            const bool whole = wire::DecodeBatchEnd(message, report);
            const std::string error = wire::PlainText(report.error);
            if (scanning_ && report.batch == batch_ && whole) {
                EndBatchLocked(
                    error.empty() ? std::nullopt : std::optional<std::string>(error), report.cancelled);
                ended = report.batch;
            }
            break;
        }
        case wire::Type::AuthAsk: {
            wire::AuthQuestion asked;
            const bool whole = wire::DecodeAuthAsk(message, asked);
            const std::string& resource = asked.resource;
            if (allowQuestions_ && !link->quiet && whole && !question_ && !askedThisRound_ && AwaitingLocked()
                && wire::IsQuestionResource(resource)) {
                askedThisRound_ = true;
                question_ = Question { ++questionsAsked_, resource };
            } else {
                refuse = true;
            }
            break;
        }
        default:
            break;
        }
        // A question is about what was being done when it was asked.
        if (question_ && !AwaitingLocked())
            question_.reset();
    }
    if (fd >= 0)
        close(fd);
    if (toPrepare) {
        // Messages are handled one at a time on this thread, so the page
        // still comes before whatever the worker sent after it, and the batch
        // can only have ended by a new one being started meanwhile.
        toPrepare->dib = prepare(*toPrepare);
        // A page made into its DIB is transferred as that DIB alone. Its file
        // goes now, on this thread: dropping a file's cached pages takes
        // milliseconds that the window's thread would otherwise spend.
        if (toPrepare->dib)
            toPrepare->rows.Close();
        std::lock_guard lock(lock_);
        if (scanning_ && batch_ == preparedFor)
            pages_.push_back(std::move(*toPrepare));
    }
    if (refuse)
        SendTo(link, Refusal());
    Tell(ended);
}

void WorkerClient::EndBatchLocked(std::optional<std::string> error, bool cancelled)
{
    BatchResult result;
    result.pages = std::move(pages_);
    pages_.clear();
    result.error = std::move(error);
    result.cancelled = cancelled;
    result_.Put(batch_, std::move(result));
    scanning_ = false;
    cancelAsked_ = false;
}

void WorkerClient::StartProbe()
{
    {
        std::lock_guard lock(lock_);
        if (probeAsked_)
            return;
        probeAsked_ = true;
    }
    std::string error;
    Link* link = EnsureLink(error);
    {
        std::lock_guard lock(lock_);
        if (!link || link->ended) {
            const std::string why = link ? std::string(kConnectionLost) : error;
            probed_ = DeviceInfo { false, "", false, why, {}, why };
            return;
        }
        probePending_ = true;
        probeDeadline_ = Clock::now() + times_.request;
        askedThisRound_ = false;
    }
    SendTo(link, wire::Writer(wire::Type::Probe));
}

std::optional<DeviceInfo> WorkerClient::Probed() const
{
    std::lock_guard lock(lock_);
    return probed_;
}

DeviceInfo WorkerClient::Probe()
{
    StartProbe();
    std::unique_lock lock(lock_);
    // The reader ends a probe that takes too long; this bound only guards
    // against that never happening.
    const Clock::time_point until = Clock::now() + times_.request + std::chrono::seconds(10);
    while (!probed_) {
        if (question_) {
            // Nobody answers while this thread waits.
            const std::uint32_t id = question_->id;
            lock.unlock();
            Answer(id, false, std::string(), std::string());
            lock.lock();
            continue;
        }
        if (!changed_.wait_until(lock, until, [this] { return probed_ || question_; }))
            break;
    }
    if (!probed_)
        probed_ = DeviceInfo { false, "", false, "查找扫描仪超时", {}, "查找扫描仪超时" };
    return *probed_;
}

int WorkerClient::FindDevices(bool fresh)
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
    {
        std::lock_guard lock(lock_);
        if (!link || link->ended) {
            devices_.emplace(asked, DevicesAnswer { {}, link ? std::string(kConnectionLost) : error });
            return asked;
        }
        devicesPendingFor_ = asked;
        devicesDeadline_ = Clock::now() + times_.request;
        askedThisRound_ = false;
    }
    SendTo(link, wire::Writer(wire::Type::List));
    return asked;
}

std::optional<DevicesAnswer> WorkerClient::TakeDevices(int asked)
{
    std::lock_guard lock(lock_);
    if (!devices_ || devices_->first != asked)
        return std::nullopt;
    DevicesAnswer answer = std::move(devices_->second);
    devices_.reset();
    return answer;
}

int WorkerClient::OpenDevice(const std::string& name)
{
    return AskForOptions(name, wire::Encode(wire::OpenRequest { name }));
}

int WorkerClient::Apply(const ScanChoice& choice)
{
    return AskForOptions(choice.device, wire::EncodeApply(choice));
}

int WorkerClient::AskForOptions(const std::string& device, const wire::Writer& request)
{
    std::string error;
    Link* link = EnsureLink(error);
    int asked = 0;
    {
        std::lock_guard lock(lock_);
        asked = ++optionsAsked_;
        if (!link || link->ended) {
            DeviceOptions options;
            options.name = device;
            options_.emplace(asked, OptionsAnswer { options, link ? std::string(kConnectionLost) : error });
            optionsPendingFor_ = 0;
            return asked;
        }
        optionsPendingFor_ = asked;
        optionsDeadline_ = Clock::now() + times_.request;
        ++link->optionsUnanswered;
        askedThisRound_ = false;
    }
    SendTo(link, request);
    return asked;
}

std::optional<OptionsAnswer> WorkerClient::TakeOptions(int asked)
{
    std::lock_guard lock(lock_);
    if (!options_ || options_->first != asked)
        return std::nullopt;
    OptionsAnswer answer = std::move(options_->second);
    options_.reset();
    return answer;
}

void WorkerClient::Start(const ScanRequest& request, BatchId batch)
{
    std::string error;
    Link* link = EnsureLink(error);
    {
        std::lock_guard lock(lock_);
        batch_ = batch;
        pages_.clear();
        progress_ = ScanProgress {};
        lastActivity_ = Clock::now();
        cancelAsked_ = false;
        result_.Clear();
        scanning_ = true;
        pageCap_ = PagesPerBatch();
        askedThisRound_ = false;
        // One that ended since it was found never tells this batch's end.
        if (!link || link->ended) {
            EndBatchLocked(link ? std::string(kConnectionLost) : error, false);
            link = nullptr;
        }
    }
    if (link) {
        SendTo(link, wire::Encode(wire::ScanRequest { batch, request.feeder, request.choice }));
        return;
    }
    Tell(batch);
}

void WorkerClient::PrepareDibs(Prepare prepare)
{
    std::lock_guard lock(lock_);
    prepareDib_ = std::move(prepare);
}

void WorkerClient::Cancel()
{
    Link* link = nullptr;
    bool withdrawn = false;
    {
        std::lock_guard lock(lock_);
        if (!scanning_ || cancelAsked_ || !link_)
            return;
        cancelAsked_ = true;
        cancelDeadline_ = Clock::now() + times_.cancel;
        // The batch's question no longer matters.
        withdrawn = question_.has_value();
        question_.reset();
        link = link_.get();
    }
    if (withdrawn)
        SendTo(link, Refusal());
    SendTo(link, wire::Writer(wire::Type::Cancel));
}

ScanProgress WorkerClient::Progress() const
{
    std::lock_guard lock(lock_);
    return progress_;
}

std::optional<BatchResult> WorkerClient::Take(BatchId batch)
{
    std::lock_guard lock(lock_);
    return result_.Take(batch);
}

void WorkerClient::AllowQuestions(bool allow)
{
    std::lock_guard lock(lock_);
    allowQuestions_ = allow;
}

std::optional<Question> WorkerClient::PendingQuestion() const
{
    std::lock_guard lock(lock_);
    return question_;
}

void WorkerClient::Answer(std::uint32_t id, bool given, std::string user, std::string password)
{
    Link* link = nullptr;
    {
        std::lock_guard lock(lock_);
        if (question_ && question_->id == id) {
            question_.reset();
            link = link_.get();
            // The time spent answering is nobody's stall.
            const Clock::time_point now = Clock::now();
            lastActivity_ = now;
            probeDeadline_ = devicesDeadline_ = optionsDeadline_ = now + times_.request;
        }
    }
    if (link) {
        wire::Writer w(wire::Type::AuthAnswer);
        w.U32(given).Str(user).Str(password);
        SendTo(link, w);
    }
    std::fill(user.begin(), user.end(), '\0');
    std::fill(password.begin(), password.end(), '\0');
}

} // namespace dsm
