#pragma once

// SANE's network server (saned) serving SANE's test backend to this machine
// only (127.0.0.1), from a private configuration folder, and a second
// private folder for the client side: dll.conf naming "net" and net.conf
// naming 127.0.0.1. Give ClientConfigDir() as SANE_CONFIG_DIR and the
// server's test device is DeviceName().
//
// The net backend only reaches saned's standard port (6566: it takes the
// port from the "sane-port" service and accepts no host:port), so saned
// always listens there; a lock held from Start() to Stop() keeps every other
// test on this machine off the port meanwhile.

#include <functional>
#include <string>
#include <sys/types.h>

// In a gtest: starts `saned`, skips the test with Message() when another
// program has the port, fails it on any other trouble.
#define START_SANED_OR_SKIP(saned)                                                                           \
    do {                                                                                                     \
        const Saned::Outcome started_ = (saned).Start();                                                     \
        if (started_ == Saned::Outcome::PortTaken)                                                           \
            GTEST_SKIP() << (saned).Message();                                                               \
        ASSERT_EQ(started_, Saned::Outcome::Started) << (saned).Message();                                   \
    } while (false)

struct SanedSetup {
    // test.conf of SANE's test backend; empty: DefaultTestConf().
    std::string testConf;
    // saned.users: lines "user:password:backend"; empty: no passwords asked.
    std::string users;
    // dll.conf of the server: the backends it serves.
    std::string backends = "test";
    // How long to wait for another test's saned to be done with the port.
    double lockWaitSeconds = 180;
    // Called by Start() once it holds the lock, before it looks at the port
    // (for a test that holds the port itself meanwhile).
    std::function<void()> onLocked;
};

class Saned {
public:
    static constexpr int kPort = 6566;
    static constexpr const char* kHost = "127.0.0.1";

    enum class Outcome {
        Started,
        // Another program (not one of these tests) has the port: skip.
        PortTaken,
        // See Message().
        Failed,
    };

    explicit Saned(SanedSetup setup = {});
    // Stop().
    ~Saned();
    Saned(const Saned&) = delete;
    Saned& operator=(const Saned&) = delete;

    // Takes the port's lock (waiting up to lockWaitSeconds), starts saned
    // and waits up to 5 s until it accepts connections. saned is killed when
    // the thread that started it ends (call it from the test's own thread),
    // and this process becomes a subreaper, so that the children serving
    // saned's connections come back to it to be reaped.
    Outcome Start();
    // SIGKILL to saned and the processes serving its connections; all reaped.
    // The lock stays taken.
    void Kill();
    // Kill(), then Start() again on the same port.
    Outcome Restart();
    // Kill() and let go of the lock.
    void Stop();

    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Why the last Start() did not give Started (with saned's output).
    const std::string& Message() const { return message_; }
    // What saned wrote so far (its log goes to a file in the server folder).
    std::string Log() const;

    const std::string& ServerConfigDir() const { return serverDir_; }
    const std::string& ClientConfigDir() const { return clientDir_; }
    // test.conf again, read by the next connection (saned initialises SANE
    // for each client).
    void WriteTestConf(const std::string& conf) const;
    // Any other file of the server's configuration (pmfault.conf, say).
    void WriteServerFile(const std::string& name, const std::string& text) const;

    // A test device on the server as the net backend names it:
    // "net:127.0.0.1:test:0".
    static std::string DeviceName(const std::string& device = "test:0");
    // The resource the net backend asks a password for (user:password lines
    // of saned.users are given per backend): "net:127.0.0.1:test".
    static std::string Resource(const std::string& backend = "test");

    // A folder to give scanimage as HOME: scanimage answers a password
    // request from $HOME/.sane/pass ("user:password:resource", mode 0600)
    // instead of asking on the terminal. Inside the client folder.
    std::string ScanimageHome(const std::string& user, const std::string& password) const;

    // Every line of a test.conf with the test device's defaults, grey at
    // 50 dpi over a small area.
    static std::string DefaultTestConf();

private:
    bool TakeLock();
    void ReleaseLock();

    SanedSetup setup_;
    std::string serverDir_;
    std::string clientDir_;
    std::string message_;
    int lock_ = -1;
    pid_t pid_ = -1;
};
