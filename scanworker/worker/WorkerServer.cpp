#include "worker/WorkerServer.h"

#include "scanworker/WorkerProtocol.h"
#include "worker/SaneOptions.h"
#include "worker/ScanEngine.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace dsm {

namespace {
// How often progress is told while a batch runs.
constexpr int kProgressMilliseconds = 100;
// What a worker quitting gives SANE to let go of its devices.
constexpr unsigned kQuitSeconds = 2;

// Messages leave from the engine's thread and from the serving one.
class Sender {
public:
    explicit Sender(int socket)
        : socket_(socket)
    {
    }
    bool Send(const wire::Writer& message, int fd = -1)
    {
        std::lock_guard lock(lock_);
        return wire::Send(socket_, message, fd);
    }

private:
    std::mutex lock_;
    int socket_;
};

// A network scanner's request for a user name and password goes to the
// source, and the SANE call waits for the answer. SANE's callback has no
// context, so there is one of these at a time.
struct Authorization {
    std::mutex lock;
    std::condition_variable answered;
    Sender* sender = nullptr;
    bool waiting = false;
    bool given = false;
    bool over = false;
    std::string user;
    std::string password;
};
std::mutex authorizationLock;
Authorization* current = nullptr;

void Wipe(std::string& secret)
{
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

void Authorize(SANE_String_Const resource, SANE_Char* user, SANE_Char* password)
{
    user[0] = '\0';
    password[0] = '\0';
    // Refused here, before anyone is asked: the source would refuse it too.
    if (!resource || !wire::IsQuestionResource(resource))
        return;
    std::lock_guard held(authorizationLock);
    Authorization* a = current;
    if (!a)
        return;
    std::unique_lock lock(a->lock);
    if (a->over)
        return;
    a->waiting = true;
    a->given = false;
    if (!a->sender->Send(wire::Encode(wire::AuthQuestion { resource })))
        return;
    a->answered.wait(lock, [a] { return !a->waiting || a->over; });
    if (a->given) {
        std::strncpy(user, a->user.c_str(), SANE_MAX_USERNAME_LEN - 1);
        user[SANE_MAX_USERNAME_LEN - 1] = '\0';
        std::strncpy(password, a->password.c_str(), SANE_MAX_PASSWORD_LEN - 1);
        password[SANE_MAX_PASSWORD_LEN - 1] = '\0';
    }
    Wipe(a->user);
    Wipe(a->password);
}

// One source's conversation with this worker: the engine, the batch being
// scanned and the password question, with a method per request.
class WorkerSession {
public:
    WorkerSession(int socket, const SaneApi& api, const std::string& spoolFolder, bool ownProcess);
    ~WorkerSession();

    // Until told to quit or the source is gone.
    void Run();

private:
    // False when the source asked to quit.
    bool Handle(wire::Message& message);
    void TellProgress();
    void Probe();
    void List();
    void Open(const wire::Message& message);
    void Apply(const wire::Message& message);
    void Scan(const wire::Message& message);
    void Cancel();
    void Answer(wire::Message& message);

    int socket_;
    bool ownProcess_;
    Sender sender_;
    Authorization authorization_;
    // The batch being scanned (the source's number for it), or 0.
    std::atomic<std::uint32_t> scanning_ { 0 };
    ScanProgress told_ {};
    std::optional<ScanEngine> engine_;
};

WorkerSession::WorkerSession(int socket, const SaneApi& api, const std::string& spoolFolder, bool ownProcess)
    : socket_(socket)
    , ownProcess_(ownProcess)
    , sender_(socket)
{
    authorization_.sender = &sender_;
    if (ownProcess_) {
        current = &authorization_;
        SetSaneAuthorization(&Authorize);
    }
    engine_.emplace(api, spoolFolder, [this](BatchId batch) {
        std::optional<BatchResult> result = engine_->Take(batch);
        std::uint32_t expected = batch; // overwritten when it is not
        scanning_.compare_exchange_strong(expected, 0);
        sender_.Send(wire::Encode(wire::BatchEndReport {
            batch, result && result->error ? *result->error : "", result && result->cancelled }));
    });
}

WorkerSession::~WorkerSession()
{
    {
        std::lock_guard lock(authorization_.lock);
        authorization_.over = true;
        authorization_.answered.notify_all();
    }
    // Letting go of the device waits for SANE, which may never answer: a
    // process of its own ends regardless after a while.
    if (ownProcess_)
        alarm(kQuitSeconds);
    engine_.reset();
    if (ownProcess_) {
        std::lock_guard held(authorizationLock);
        current = nullptr;
    }
}

void WorkerSession::Run()
{
    for (;;) {
        pollfd p { socket_, POLLIN, 0 };
        const int ready = poll(&p, 1, kProgressMilliseconds);
        if (ready < 0 && errno != EINTR)
            return;
        TellProgress();
        if (ready <= 0)
            continue;
        wire::Message message;
        if (wire::Receive(socket_, message) != wire::Received::Got)
            return;
        if (message.fd >= 0)
            close(message.fd); // nothing is handed this way
        if (!Handle(message))
            return;
    }
}

bool WorkerSession::Handle(wire::Message& message)
{
    switch (message.type) {
    case wire::Type::Probe:
        Probe();
        break;
    case wire::Type::List:
        List();
        break;
    case wire::Type::Open:
        Open(message);
        break;
    case wire::Type::Apply:
        Apply(message);
        break;
    case wire::Type::Scan:
        Scan(message);
        break;
    case wire::Type::Cancel:
        Cancel();
        break;
    case wire::Type::AuthAnswer:
        Answer(message);
        break;
    case wire::Type::Quit:
        return false;
    default:
        break;
    }
    return true;
}

void WorkerSession::TellProgress()
{
    const std::uint32_t batch = scanning_;
    if (!batch)
        return;
    const ScanProgress now = engine_->Progress();
    if (now.page != told_.page || now.permille != told_.permille || now.bytes != told_.bytes) {
        told_ = now;
        sender_.Send(wire::Encode(wire::ProgressReport { batch, now.page, now.permille, now.bytes }));
    }
}

void WorkerSession::Probe()
{
    engine_->StartProbe([&sender = sender_](const DeviceInfo& info) { sender.Send(wire::Encode(info)); });
}

void WorkerSession::List()
{
    engine_->Post([&sender = sender_](SaneSession& session) {
        std::string error;
        std::vector<DeviceEntry> devices;
        if (!session.ready)
            error = "无法初始化 SANE";
        else
            devices = ListDevices(session.api, error);
        sender.Send(wire::Encode(wire::DevicesReply { error, devices }));
    });
}

void WorkerSession::Open(const wire::Message& message)
{
    wire::OpenRequest request;
    wire::DecodeOpen(message, request);
    const std::string name = request.device;
    engine_->Post([&sender = sender_, name](SaneSession& session) {
        DeviceOptions options;
        options.name = name;
        const std::optional<std::string> error = OpenDevice(session, name);
        if (!error)
            options = DescribeDevice(session.api, session.device.get(), name);
        sender.Send(wire::Encode(wire::OptionsReply { error.value_or(""), options }));
    });
}

void WorkerSession::Apply(const wire::Message& message)
{
    // Source and mode change what the device offers (SANE reloads its
    // options): set them, then say what is offered now.
    ScanChoice choice;
    wire::DecodeApply(message, choice);
    choice.resolution = 0;
    choice.pageSize = PageSize::WholeArea;
    engine_->Post([&sender = sender_, choice](SaneSession& session) {
        DeviceOptions options;
        options.name = choice.device;
        std::optional<std::string> error = OpenDevice(session, choice.device);
        if (!error) {
            error = ApplyChoice(session.api, session.device.get(), choice);
            options = DescribeDevice(session.api, session.device.get(), choice.device);
        }
        sender.Send(wire::Encode(wire::OptionsReply { error.value_or(""), options }));
    });
}

void WorkerSession::Scan(const wire::Message& message)
{
    BatchSettings settings;
    wire::ScanRequest request;
    wire::DecodeScan(message, request);
    const std::uint32_t batch = request.batch;
    settings.feeder = request.feeder;
    if (request.choice) {
        const ScanChoice choice = *request.choice;
        settings.prepare = [choice](SaneSession& session) -> std::optional<std::string> {
            if (std::optional<std::string> error = OpenDevice(session, choice.device))
                return error;
            return ApplyChoice(session.api, session.device.get(), choice);
        };
    } else {
        // The first device with its own settings, found first if this
        // worker has not looked yet.
        engine_->StartProbe();
    }
    if (batch == 0)
        return;
    settings.pageDone = [&sender = sender_, batch](Page&& page) {
        sender.Send(wire::Encode(wire::PageReport { batch, static_cast<std::uint32_t>(page.kind), page.width,
                        page.height, page.xDpi, page.yDpi }),
            page.rows.Descriptor());
    };
    told_ = ScanProgress {};
    scanning_ = batch;
    engine_->Start(settings, batch);
}

void WorkerSession::Cancel()
{
    engine_->Cancel();
}

void WorkerSession::Answer(wire::Message& message)
{
    wire::AuthReply answer;
    wire::DecodeAuthReply(message, answer);
    std::lock_guard lock(authorization_.lock);
    authorization_.given = answer.given;
    authorization_.user = answer.user;
    authorization_.password = answer.password;
    Wipe(answer.user);
    Wipe(answer.password);
    authorization_.waiting = false;
    authorization_.answered.notify_all();
    // The copy in the message goes too.
    std::fill(message.fields.begin(), message.fields.end(), 0);
}
} // namespace

int ServeWorker(int socket, const SaneApi& api, const std::string& spoolFolder, bool ownProcess)
{
    WorkerSession session(socket, api, spoolFolder, ownProcess);
    session.Run();
    return 0;
}

} // namespace dsm
