/*
 * Runs the worker's server loop on a thread of this process, behind the interface of a worker
 * process. Each launch takes over one socket, and shutting that socket down is how either side
 * ends the conversation.
 */
#include "scanworker/ThreadLauncher.h"

#include "worker/WorkerServer.h"

#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace dsm {

namespace {
class ThreadProcess : public WorkerProcess {
public:
    ThreadProcess(const SaneApi& api, const std::string& spoolFolder, int socket)
        : socket_(socket)
    {
        // The table is held by reference and must outlive the thread, while the folder name is
        // copied. The thread starts after all members exist, because it uses the lock and the
        // flag.
        thread_ = std::thread([this, &api, spoolFolder] {
            ServeWorker(socket_, api, spoolFolder, false);
            shutdown(socket_, SHUT_RDWR);
            std::lock_guard lock(lock_);
            done_ = true;
            ended_.notify_all();
        });
    }
    ~ThreadProcess() override
    {
        Kill();
        // Join before close, or the thread could use a descriptor number that has since been given
        // to something else.
        if (thread_.joinable())
            thread_.join();
        close(socket_);
    }
    void Kill() override { shutdown(socket_, SHUT_RDWR); }
    bool Wait(int milliseconds) override
    {
        {
            std::unique_lock lock(lock_);
            // On a timeout the thread keeps running and may be waited for again.
            if (!ended_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return done_; }))
                return false;
        }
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

std::unique_ptr<WorkerLauncher> ThreadLauncher(const SaneApi& api, std::string spoolFolder)
{
    return std::make_unique<ThreadLauncherImpl>(api, std::move(spoolFolder));
}

} // namespace dsm
