// Starting a worker: the executable, found beside the code that asks for it
// (installed, or in the build tree), spawned with its end of the socket.
#include "WorkerLink.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts the worker as a child process and keeps hold of it until it is reaped. ExecutableLauncher
// settles the worker's path and returns a launcher; its Launch passes one end of a socket to the
// new process and returns an ExecutableProcess for it. The link's code then uses that object to
// end the child, to learn that it has ended, and to word the reason for the user. Kill, Wait and
// HowItEnded share one lock, so they may be called from different threads.
extern char** environ;

namespace dsm {

namespace {
using client::Number;

constexpr const char* kWorkerName = "picmerge-scan-worker";
// The net backend's connect timeout, for the worker, unless the user set one:
// a host that drops connection attempts otherwise holds up every search.
constexpr const char* kNetTimeout = "SANE_NET_TIMEOUT=10";

// Turns a waitpid status into text for the user: signal 11 gives "信号 11 SIGSEGV". A normal exit
// with 0 gives an empty string, and Ended then reports the lost connection without a cause.
std::string Describe(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return "扫描程序意外终止（信号 " + Number(signal) + (name ? std::string(" SIG") + name : "") + "）";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "扫描程序意外退出（状态 " + Number(WEXITSTATUS(status)) + "）";
    return std::string();
}

class ExecutableProcess : public WorkerProcess {
public:
    explicit ExecutableProcess(pid_t pid)
        : pid_(pid)
    {
    }
    // Reaps the child so that it doesn't stay a zombie. One still running is killed and waited
    // for, at most five seconds, so destruction can block that long.
    ~ExecutableProcess() override
    {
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
    // Polls rather than blocking in waitpid, and sleeps without the lock, so Kill can get in
    // between two tries. The deadline is looked at after a try, so Wait(0) checks exactly once and
    // never sleeps.
    bool Wait(int milliseconds) override
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            {
                std::lock_guard lock(lock_);
                if (reaped_)
                    return true;
                int status = 0;
                const pid_t done = waitpid(pid_, &status, WNOHANG);
                // ECHILD means there is no such child left to wait for. It counts as ended, with
                // status 0 because the real one is unknown.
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
        return reaped_ ? Describe(status_) : std::string();
    }

private:
    const pid_t pid_;
    mutable std::mutex lock_;
    bool reaped_ = false;
    int status_ = 0;
};

class ExecutableLauncherImpl : public WorkerLauncher {
public:
    ExecutableLauncherImpl(std::string spoolFolder, std::string path)
        : spoolFolder_(std::move(spoolFolder))
        , path_(std::move(path))
    {
    }
    // Takes over the socket and closes it on every path, success included. On failure it returns
    // null with the reason in error.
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
        // These pointers lead into the strings of arguments, which must stay unchanged until the
        // spawn is done.
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        bool timeoutSet = false;
        for (char** e = environ; e && *e; ++e) {
            // The 17 characters include the equals sign, so a longer name with the same start
            // doesn't match. A variable set to nothing still counts as set.
            timeoutSet = timeoutSet || std::strncmp(*e, "SANE_NET_TIMEOUT=", 17) == 0;
            envp.push_back(*e);
        }
        std::string timeout = kNetTimeout;
        if (!timeoutSet)
            envp.push_back(timeout.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy at 3 stays open across the exec, while the source closes by itself. The source
        // is 10 or higher, so the two never coincide.
        posix_spawn_file_actions_adddup2(&actions, above, 3);
        pid_t pid = 0;
        const int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(above);
        if (failed != 0) {
            // posix_spawn returns its error number, so errno is not consulted here.
            error = std::string("无法启动扫描程序：") + std::strerror(failed);
            return nullptr;
        }
        return std::make_unique<ExecutableProcess>(pid);
    }

private:
    const std::string spoolFolder_;
    const std::string path_;
};

} // namespace

// Asks the loader which file holds this very function, so a shared library finds the worker beside
// itself and not beside the program that loaded it. From /opt/a/lib.so the result is
// /opt/a/picmerge-scan-worker.
std::string WorkerExecutablePath()
{
    std::string self;
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&WorkerExecutablePath), &info) && info.dli_fname
        && info.dli_fname[0] == '/')
        self = info.dli_fname;
    if (self.empty()) {
        // Linked into the program itself, whose name the loader may hold as
        // it was typed.
        char buffer[PATH_MAX];
        // readlink adds no terminating zero, so the string is built from the returned length.
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (length > 0)
            self.assign(buffer, static_cast<std::size_t>(length));
    }
    const std::size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + kWorkerName;
}

std::string DefaultSpoolFolder()
{
    std::error_code error;
    const std::string folder = std::filesystem::temp_directory_path(error).string();
    return error || folder.empty() ? std::string("/tmp") : folder;
}

// An empty path selects the worker found by WorkerExecutablePath. Whether it can be run is checked
// at each Launch, not here.
std::unique_ptr<WorkerLauncher> ExecutableLauncher(std::string spoolFolder, std::string path)
{
    if (path.empty())
        path = WorkerExecutablePath();
    return std::make_unique<ExecutableLauncherImpl>(std::move(spoolFolder), std::move(path));
}

} // namespace dsm
