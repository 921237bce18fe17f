/*
 * Starts programs for tests and collects what became of them. A run with a time bound forks, reads
 * the child's two output pipes while polling for its exit, kills it at the bound, and returns
 * output, exit state and processor time, which can then be turned into one line of text. A
 * longer-lived child instead gets its own process group and a log file, and its pid goes back to
 * the caller. Both paths build argument and environment arrays before forking, since allocating
 * memory between fork and exec is not safe. A scoped object changes one variable of this process
 * and puts it back.
 */
#include "support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A name with a slash is used as it stands. Otherwise the first PATH directory where access()
// grants execution wins, an empty entry counting as the current directory. A name found nowhere
// comes back unchanged, leaving execve to settle it.
std::string FindInPath(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// The pointers borrow from the strings, so the vector passed in must outlive the result and stay
// unmodified. execve needs the closing null pointer.
std::vector<char*> Pointers(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (const std::string& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// In the child between fork and exec: only async-signal-safe calls.
void ResetSignals(bool ignoreSigpipe)
{
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask survive exec, so without this the program would inherit
    // the test runner's. The calls for SIGKILL and SIGSTOP fail, which does no harm.
    for (int s = 1; s < NSIG; ++s)
        sigaction(s, &action, nullptr);
    if (ignoreSigpipe) {
        action.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

double Seconds(const rusage& usage)
{
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// Needs a non-blocking descriptor, or the loop would hang once the pipe is empty. At end of file
// it closes the descriptor and sets the caller's variable to -1, which later calls and the poll
// loop skip.
void Drain(int& fd, std::string& into)
{
    if (fd < 0)
        return;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            close(fd);
            fd = -1;
        }
        return; // EAGAIN: nothing more for now
    }
}

} // namespace

// A change "LANG=C" replaces the variable and a bare "LANG" removes it. Matching includes the
// equals sign, so LANGUAGE stays untouched. Of two changes to one name, the later wins.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    }
    return env;
}

ChildRun RunChild(const std::vector<std::string>& argv, double boundSeconds, const ChildOptions& options)
{
    ChildRun run;
    if (argv.empty()) {
        run.error = "nothing to run";
        return run;
    }
    const std::string path = FindInPath(argv[0]);
    const std::vector<std::string> env = EnvironmentWith(options.environment);
    std::vector<char*> args = Pointers(argv);
    std::vector<char*> envp = Pointers(env);
    int out[2];
    int err[2];
    // Close-on-exec keeps the spare pipe ends out of the new program; the copies dup2 makes on 0,
    // 1 and 2 lose that flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        run.error = std::strerror(errno);
        return run;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        run.error = std::strerror(errno);
        close(out[0]), close(out[1]);
        return run;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (getppid() != parent)
            _exit(127);
        ResetSignals(options.ignoreSigpipe);
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(127);
        // Returns only on failure. The caller then sees a started child with exit code 127 and the
        // message in its error output.
        execve(path.c_str(), args.data(), envp.data());
        const char message[] = "cannot run the program\n";
        (void)!write(2, message, sizeof message - 1);
        _exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        run.error = std::strerror(errno);
        close(out[0]), close(err[0]);
        return run;
    }
    run.started = true;
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    int fds[2] = { out[0], err[0] };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(boundSeconds);
    int status = 0;
    rusage usage {};
    bool reaped = false;
    while (!reaped) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd polled[2];
        nfds_t count = 0;
        for (int fd : fds)
            if (fd >= 0)
                polled[count++] = pollfd { fd, POLLIN, 0 };
        // At most 20 ms at a time, because a child can exit without waking poll, for instance when
        // its own child still holds the pipes.
        const int wait = static_cast<int>(std::min<long long>(left.count(), 20));
        if (count > 0)
            poll(polled, count, wait);
        else
            usleep(static_cast<useconds_t>(wait) * 1000);
        Drain(fds[0], run.out);
        Drain(fds[1], run.err);
        reaped = wait4(pid, &status, WNOHANG, &usage) == pid;
    }
    if (!reaped) {
        run.timedOut = true;
        kill(pid, SIGKILL);
        // A blocking wait, since the killed child must still be reaped and its usage read.
        while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) { }
    } else {
        run.exited = true;
        if (WIFEXITED(status))
            run.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            run.signal = WTERMSIG(status);
    }
    run.cpuSeconds = Seconds(usage);
    // Picks up what was written between the last drain and the exit.
    Drain(fds[0], run.out);
    Drain(fds[1], run.err);
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    return run;
}

std::string Describe(const ChildRun& run)
{
    std::ostringstream s;
    if (!run.started)
        s << "not started: " << run.error;
    else if (run.timedOut)
        s << "still running at the bound (killed then)";
    else if (run.signal)
        s << "killed by signal " << run.signal << " (" << strsignal(run.signal) << ")";
    else
        s << "exited with " << run.exitCode;
    s << "; " << run.cpuSeconds << " s of processor time";
    if (!run.err.empty())
        s << "; its errors: " << run.err;
    return s.str();
}

// Returns -1 and sets error when the log cannot be opened or fork fails. A failed exec still
// yields a pid, with the message in the log and exit code 127. Nothing here waits for the child,
// so reaping it falls to the caller. The path is not looked up in PATH.
pid_t SpawnInOwnGroup(const std::string& path, const std::vector<std::string>& argv,
    const std::vector<std::string>& environment, const std::string& logFile, std::string& error)
{
    std::vector<char*> args = Pointers(argv);
    std::vector<char*> envp = Pointers(environment);
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
        error = logFile + ": " + std::strerror(errno);
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // Never outlives the test, even one that crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        ResetSignals(false);
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
            _exit(127);
        execve(path.c_str(), args.data(), envp.data());
        const char message[] = "cannot run the program\n";
        (void)!write(2, message, sizeof message - 1);
        _exit(127);
    }
    // Saved first, because close may overwrite errno.
    const int forkError = errno;
    close(log);
    if (pid < 0) {
        error = std::strerror(forkError);
        return -1;
    }
    // Also here, so that the group exists before anyone signals it.
    setpgid(pid, pid);
    return pid;
}

// No value means the variable is unset for the object's lifetime. The old value is copied, as
// setenv may invalidate the pointer getenv gave.
ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name))
{
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// A variable that was absent before is removed again, not left empty.
ScopedEnvironment::~ScopedEnvironment()
{
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}
