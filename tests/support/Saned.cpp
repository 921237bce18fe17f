/*
 * Runs a saned of the tests' own on a fixed loopback port, with private folders for the server's
 * and the client's configuration. The constructor writes the files; Start then takes a lock shared
 * between test processes, checks the port, spawns the server and polls until it accepts
 * connections. Kill ends the server but keeps the lock, so Restart cannot lose the port to another
 * test, while Stop gives up both. pid_ and lock_ hold this state, with -1 for neither, and
 * message_ explains a Start that did not succeed.
 */
#include "support/Saned.h"

#include "support/ChildProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy of the
// pattern. An unset or empty TMPDIR means /tmp.
std::string MakeFolder(const char* prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("cannot make a folder like " + pattern);
    return name.data();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600)
{
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the mode is set.
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

sockaddr_in PortAddress()
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(Saned::kPort);
    inet_pton(AF_INET, Saned::kHost, &address.sin_addr);
    return address;
}

// Whether something else has the port: we may bind it ourselves (the
// server's own sockets in TIME_WAIT do not count).
bool PortFree()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    // Lets the bind pass over connections of an earlier server in TIME_WAIT; without it a quick
    // Restart could report the port as taken. A socket still listening there makes bind fail all
    // the same.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = PortAddress();
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

// A successful connect is the sign that the server listens; the connection is closed at once and
// carries no data.
bool Accepts()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = PortAddress();
    const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

// The programs listening on the port, for the line that says why a test
// is skipped: sockets of /proc/net/tcp* in LISTEN, matched with /proc/*/fd.
std::string PortHolders()
{
    std::set<std::string> inodes;
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::ifstream in(table);
        std::string line;
        // Drops the table's line of column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
                >> inode;
            char port[8];
            // The tables give the port as four upper-case hex digits after the address, so port 80
            // would be ":0050". The last five characters of the local address are compared with
            // that.
            std::snprintf(port, sizeof port, ":%04X", Saned::kPort);
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0)
                inodes.insert("socket:[" + inode + "]");
        }
    }
    std::string holders;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fdError;
        // With an error code, a folder that may not be opened gives an empty loop instead of an
        // exception, so such processes are passed over.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (inodes.count(std::filesystem::read_symlink(fd.path(), linkError).string())) {
                std::ifstream comm(process.path() / "comm");
                std::string name;
                std::getline(comm, name);
                holders += (holders.empty() ? "" : ", ") + name + " (pid " + pid + ")";
                // One match is enough; a process that listens on both IPv4 and IPv6 is named once.
                break;
            }
        }
    }
    return holders.empty() ? "a program this test cannot see" : holders;
}

} // namespace

Saned::Saned(SanedSetup setup)
    : setup_(std::move(setup))
    , serverDir_(MakeFolder("saned-server"))
    , clientDir_(MakeFolder("saned-client"))
{
    // Only the loopback host may connect.
    WriteFile(serverDir_ + "/saned.conf", "127.0.0.1\n::1\nlocalhost\n");
    WriteFile(serverDir_ + "/dll.conf", setup_.backends + "\n");
    WriteTestConf(setup_.testConf.empty() ? DefaultTestConf() : setup_.testConf);
    if (!setup_.users.empty())
        WriteFile(serverDir_ + "/saned.users", setup_.users);
    // The client loads the net backend alone, so the devices it finds come through the server and
    // not from this machine directly.
    WriteFile(clientDir_ + "/dll.conf", "net\n");
    WriteFile(clientDir_ + "/net.conf", std::string("connect_timeout = 5\n") + kHost + "\n");
}

Saned::~Saned()
{
    // The server must be gone before its configuration and log folder is removed. The error code
    // keeps remove_all from throwing out of a destructor.
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(serverDir_, ignored);
    std::filesystem::remove_all(clientDir_, ignored);
}

// An abstract socket's name as the lock: taken by binding it, given back
// by closing it or by the process ending, and no file is left behind. Its
// scope is the network namespace, the port's scope.
bool Saned::TakeLock()
{
    // Already held, as on a Restart.
    if (lock_ >= 0)
        return true;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const char name[] = "picmerge-test-saned-port";
    // The name starts at the second byte, as a leading zero byte marks an abstract address. In
    // such a name each byte within the length counts, so the terminating zero is left out: 24
    // characters and the marker.
    std::memcpy(address.sun_path + 1, name, sizeof name - 1);
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof name - 1);
    const auto deadline = Clock::now() + std::chrono::duration<double>(setup_.lockWaitSeconds);
    for (;;) {
        // Close-on-exec keeps the lock out of the spawned server, which could otherwise hold it
        // after this process has ended.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            message_ = std::string("cannot make the lock's socket: ") + std::strerror(errno);
            return false;
        }
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            lock_ = fd;
            return true;
        }
        // Saved before close, which may change errno.
        const int error = errno;
        close(fd);
        // A name in use is worth waiting for; other errors would not pass with time. The deadline
        // is looked at after the attempt, so even a wait of 0 s tries once.
        if (error != EADDRINUSE) {
            message_ = std::string("cannot take the saned port's lock: ") + std::strerror(error);
            return false;
        }
        if (Clock::now() >= deadline) {
            message_ = "another test kept saned's port (lock @" + std::string(name) + ") for more than "
                + std::to_string(setup_.lockWaitSeconds) + " s";
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
}

void Saned::ReleaseLock()
{
    if (lock_ >= 0)
        close(lock_);
    lock_ = -1;
}

Saned::Outcome Saned::Start()
{
    message_.clear();
    // A second call while the server runs changes nothing but the message.
    if (pid_ > 0)
        return Outcome::Started;
    if (!TakeLock())
        return Outcome::Failed;
    // Runs with the lock held and before the port is checked, on a Restart as well.
    if (setup_.onLocked)
        setup_.onLocked();
    // The lock keeps other tests away, so a port still taken belongs to a program that does not
    // use the lock. This outcome gives the lock back; the failures further down keep it until
    // Stop.
    if (!PortFree()) {
        message_ = "saned's port " + std::string(kHost) + ":" + std::to_string(kPort) + " is taken by "
            + PortHolders() + ", not by these tests";
        ReleaseLock();
        return Outcome::PortTaken;
    }
    // saned serves each connection from a child of its own; killed with it,
    // those children come back to this process to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // No -u: saned keeps this process's user, who owns the private folders.
    const std::vector<std::string> argv { "saned", "-l", "-e", "-b", kHost, "-p", std::to_string(kPort) };
    std::string error;
    // The group of its own lets Kill reach the server and its connection children with one signal.
    // The environment points it to the private configuration, and Log reads its output from the
    // file named here.
    pid_ = SpawnInOwnGroup("/usr/sbin/saned", argv, EnvironmentWith({ "SANE_CONFIG_DIR=" + serverDir_ }),
        serverDir_ + "/saned.log", error);
    if (pid_ < 0) {
        message_ = "cannot start saned: " + error;
        return Outcome::Failed;
    }
    const auto deadline = Clock::now() + 5s;
    for (;;) {
        if (Accepts())
            return Outcome::Started;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the process, so its number may be given to another one and must
            // not be signalled by a later Kill.
            pid_ = -1;
            message_ = "saned ended before accepting connections; its output:\n" + Log();
            return Outcome::Failed;
        }
        if (Clock::now() >= deadline) {
            Kill();
            message_ = "saned did not accept connections on " + std::string(kHost) + ":"
                + std::to_string(kPort) + " within 5 s; its output:\n" + Log();
            return Outcome::Failed;
        }
        std::this_thread::sleep_for(20ms);
    }
}

void Saned::Kill()
{
    if (pid_ <= 0)
        return;
    // A negative number addresses the whole process group. The server itself is reaped first, with
    // the wait repeated when a signal interrupts it.
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
    // The children serving connections, reaped here as their subreaper.
    const auto deadline = Clock::now() + 5s;
    // Signal 0 only asks whether the group still has members, and dead children not yet reaped
    // count as such. The loop therefore kills and reaps in turns until none is left or 5 s have
    // passed.
    while (kill(-pid_, 0) == 0 && Clock::now() < deadline) {
        kill(-pid_, SIGKILL);
        while (waitpid(-pid_, nullptr, WNOHANG) > 0) { }
        std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
}

Saned::Outcome Saned::Restart()
{
    Kill();
    return Start();
}

void Saned::Stop()
{
    // The order matters: once the lock is free another test may check the port at once, and the
    // server must not be on it then.
    Kill();
    ReleaseLock();
}

std::string Saned::Log() const
{
    // A log that does not exist yet reads as an empty string.
    std::ifstream in(serverDir_ + "/saned.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Saned::WriteTestConf(const std::string& conf) const
{
    WriteFile(serverDir_ + "/test.conf", conf);
}

void Saned::WriteServerFile(const std::string& name, const std::string& text) const
{
    WriteFile(serverDir_ + "/" + name, text);
}

// Puts the net backend and the host before the server's own name for the device, so "test:0"
// becomes "net:", the host and ":test:0".
std::string Saned::DeviceName(const std::string& device)
{
    return "net:" + std::string(kHost) + ":" + device;
}

std::string Saned::Resource(const std::string& backend)
{
    return "net:" + std::string(kHost) + ":" + backend;
}

// Makes a home folder whose .sane/pass holds one line of user, password and resource, and returns
// its path. Another call replaces that line. Both folder and file are closed to other users.
std::string Saned::ScanimageHome(const std::string& user, const std::string& password) const
{
    const std::string home = clientDir_ + "/home";
    std::filesystem::create_directories(home + "/.sane");
    chmod(home.c_str(), 0700);
    WriteFile(home + "/.sane/pass", user + ":" + password + ":" + Resource() + "\n", 0600);
    return home;
}

// Used when the setup brings no test.conf. It spells out the mode, depth, scan area and the rest,
// so a test need not rely on the backend's built-in values.
std::string Saned::DefaultTestConf()
{
    return "number_of_devices 1\n"
           "mode Gray\n"
           "depth 8\n"
           "hand-scanner false\n"
           "three-pass false\n"
           "three-pass-order RGB\n"
           "resolution_min 1.0\nresolution_max 1200.0\nresolution_quant 1.0\n"
           "resolution 50\n"
           "test-picture \"Color pattern\"\n"
           "invert-endianess false\n"
           "read-limit false\nread-limit-size 1\n"
           "read-delay false\nread-delay-duration 1000\n"
           "read-status-code \"Default\"\n"
           "fuzzy-parameters false\n"
           "ppl-loss 0\n"
           "non-blocking false\nselect-fd false\nenable-test-options false\n"
           "geometry_min 0.0\ngeometry_max 200.0\ngeometry_quant 1.0\n"
           "tl_x 0.0\ntl_y 0.0\nbr_x 40.0\nbr_y 40.0\n";
}
