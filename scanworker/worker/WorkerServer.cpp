#include "worker/WorkerServer.h"

#include "scanworker/WorkerProtocol.h"
#include "worker/SaneOptions.h"
#include "worker/ScanEngine.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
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
} // namespace

int ServeWorker(int socket, const SaneApi& api, const std::string& spoolFolder, bool ownProcess)
{
    Sender sender(socket);
    Authorization authorization;
    authorization.sender = &sender;
    if (ownProcess) {
        current = &authorization;
        SetSaneAuthorization(&Authorize);
    }
    // The batch being scanned (the source's number for it), or 0.
    std::atomic<std::uint32_t> scanning { 0 };
    std::optional<ScanEngine> engine;
    engine.emplace(api, spoolFolder, [&](BatchId batch) {
        std::optional<BatchResult> result = engine->Take(batch);
        std::uint32_t expected = batch; // overwritten when it is not
        scanning.compare_exchange_strong(expected, 0);
        sender.Send(wire::Encode(wire::BatchEndReport {
            batch, result && result->error ? *result->error : "", result && result->cancelled }));
    });

    ScanProgress told {};
    for (;;) {
        pollfd p { socket, POLLIN, 0 };
        const int ready = poll(&p, 1, kProgressMilliseconds);
        if (ready < 0 && errno != EINTR)
            break;
        if (const std::uint32_t batch = scanning) {
            const ScanProgress now = engine->Progress();
            if (now.page != told.page || now.permille != told.permille || now.bytes != told.bytes) {
                told = now;
                sender.Send(wire::Encode(wire::ProgressReport { batch, now.page, now.permille, now.bytes }));
            }
        }
        if (ready <= 0)
            continue;
        wire::Message message;
        if (wire::Receive(socket, message) != wire::Received::Got)
            break;
        if (message.fd >= 0)
            close(message.fd); // nothing is handed this way
        bool quit = false;
        switch (message.type) {
        case wire::Type::Probe:
            engine->StartProbe([&sender](const DeviceInfo& info) { sender.Send(wire::Encode(info)); });
            break;
        case wire::Type::List:
            engine->Post([&sender](SaneSession& session) {
                std::string error;
                std::vector<DeviceEntry> devices;
                if (!session.ready)
                    error = "无法初始化 SANE";
                else
                    devices = ListDevices(session.api, error);
                sender.Send(wire::Encode(wire::DevicesReply { error, devices }));
            });
            break;
        case wire::Type::Open: {
            wire::OpenRequest request;
            wire::DecodeOpen(message, request);
            const std::string name = request.device;
            engine->Post([&sender, name](SaneSession& session) {
                DeviceOptions options;
                options.name = name;
                const std::optional<std::string> error = OpenDevice(session, name);
                if (!error)
                    options = DescribeDevice(session.api, session.device.get(), name);
                sender.Send(wire::Encode(wire::OptionsReply { error.value_or(""), options }));
            });
            break;
        }
        case wire::Type::Apply: {
            // Source and mode change what the device offers (SANE reloads its
            // options): set them, then say what is offered now.
            ScanChoice choice;
            wire::DecodeApply(message, choice);
            choice.resolution = 0;
            choice.pageSize = PageSize::WholeArea;
            engine->Post([&sender, choice](SaneSession& session) {
                DeviceOptions options;
                options.name = choice.device;
                std::optional<std::string> error = OpenDevice(session, choice.device);
                if (!error) {
                    error = ApplyChoice(session.api, session.device.get(), choice);
                    options = DescribeDevice(session.api, session.device.get(), choice.device);
                }
                sender.Send(wire::Encode(wire::OptionsReply { error.value_or(""), options }));
            });
            break;
        }
        case wire::Type::Scan: {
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
                // The first device with its own settings, found first if
                // this worker has not looked yet.
                engine->StartProbe();
            }
            if (batch == 0)
                break;
            settings.pageDone = [&sender, batch](Page&& page) {
                sender.Send(wire::Encode(wire::PageReport { batch, static_cast<std::uint32_t>(page.kind),
                                page.width, page.height, page.xDpi, page.yDpi }),
                    page.rows.Descriptor());
            };
            told = ScanProgress {};
            scanning = batch;
            engine->Start(settings, batch);
            break;
        }
        case wire::Type::Cancel:
            engine->Cancel();
            break;
        case wire::Type::AuthAnswer: {
            wire::AuthReply answer;
            wire::DecodeAuthReply(message, answer);
            std::lock_guard lock(authorization.lock);
            authorization.given = answer.given;
            authorization.user = answer.user;
            authorization.password = answer.password;
            Wipe(answer.user);
            Wipe(answer.password);
            authorization.waiting = false;
            authorization.answered.notify_all();
            // The copy in the message goes too.
            std::fill(message.fields.begin(), message.fields.end(), 0);
            break;
        }
        case wire::Type::Quit:
            quit = true;
            break;
        default:
            break;
        }
        if (quit)
            break;
    }
    {
        std::lock_guard lock(authorization.lock);
        authorization.over = true;
        authorization.answered.notify_all();
    }
    // Letting go of the device waits for SANE, which may never answer: a
    // process of its own ends regardless after a while.
    if (ownProcess)
        alarm(kQuitSeconds);
    engine.reset();
    if (ownProcess) {
        std::lock_guard held(authorizationLock);
        current = nullptr;
    }
    return 0;
}

} // namespace dsm
