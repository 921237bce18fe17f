#include "support/ChildProcess.h"
#include "support/FaultBackend.h"
#include "support/Saned.h"

#include <gtest/gtest.h>
#include <sane/sane.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// scanimage as a client of the server (through the net backend) or on the
// server's own folder (SANE's test backend in this process).
ChildRun Scanimage(const std::string& configDir, const std::vector<std::string>& arguments,
    double boundSeconds, const std::string& home = {})
{
    std::vector<std::string> argv { "scanimage" };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildOptions options;
    options.environment = { "SANE_CONFIG_DIR=" + configDir };
    if (!home.empty())
        options.environment.push_back("HOME=" + home);
    return RunChild(argv, boundSeconds, options);
}

bool GroupGone(pid_t group)
{
    return kill(-group, 0) != 0 && errno == ESRCH;
}

// Processes in saned's group: saned and the children serving connections.
int GroupSize(pid_t group)
{
    int count = 0;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream stat(process.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        // After "pid (name)": state, parent, group.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        pid_t pgid = 0;
        if (fields >> state >> parent >> pgid && pgid == group && state != "Z")
            ++count;
    }
    return count;
}

TEST(SanedTest, ListsTheServersDeviceAsANetDevice)
{
    Saned saned;
    START_SANED_OR_SKIP(saned);
    const ChildRun run = Scanimage(saned.ClientConfigDir(), { "-L" }, 20);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    EXPECT_EQ(Saned::DeviceName(), "net:127.0.0.1:test:0");
    EXPECT_NE(run.out.find("device `" + Saned::DeviceName() + "'"), std::string::npos) << run.out;
}

struct NetworkScanCase {
    std::string name;
    std::vector<std::string> arguments;
    // The picture's size: 40 mm square, from the server's test.conf.
    std::string size;
};

void PrintTo(const NetworkScanCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetworkScanTest : public ::testing::TestWithParam<NetworkScanCase> { };

// The same device settings scanned over the network and on the server's own
// folder give the same file, byte for byte: the server reads its private
// folder, not the system's.
TEST_P(NetworkScanTest, EqualsALocalScan)
{
    Saned saned;
    START_SANED_OR_SKIP(saned);
    std::vector<std::string> netArguments { "-d", Saned::DeviceName(), "--format=pnm" };
    std::vector<std::string> localArguments { "-d", "test:0", "--format=pnm" };
    netArguments.insert(netArguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    localArguments.insert(localArguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const ChildRun net = Scanimage(saned.ClientConfigDir(), netArguments, 30);
    const ChildRun local = Scanimage(saned.ServerConfigDir(), localArguments, 30);
    ASSERT_TRUE(net.exited && net.exitCode == 0) << Describe(net) << "\nsaned:\n" << saned.Log();
    ASSERT_TRUE(local.exited && local.exitCode == 0) << Describe(local);
    EXPECT_EQ(local.out.rfind("P", 0), 0u);
    EXPECT_NE(local.out.find("\n" + GetParam().size + "\n"), std::string::npos) << local.out.substr(0, 40);
    EXPECT_TRUE(net.out == local.out) << "network " << net.out.size() << " bytes, local " << local.out.size();
}

INSTANTIATE_TEST_SUITE_P(Settings, NetworkScanTest,
    ::testing::Values(NetworkScanCase { "Grey", {}, "78 78" },
        NetworkScanCase { "Colour", { "--mode", "Color" }, "78 78" },
        NetworkScanCase { "GridAt75Dpi", { "--test-picture", "Grid", "--resolution", "75" }, "118 118" }),
    [](const auto& test) { return test.param.name; });

TEST(SanedTest, KilledServerIsGoneAndARestartServesAgain)
{
    Saned saned;
    START_SANED_OR_SKIP(saned);
    // A connection is served by a child of saned's: it goes too.
    ASSERT_TRUE(Scanimage(saned.ClientConfigDir(), { "-L" }, 20).exited);
    const pid_t first = saned.Pid();
    saned.Kill();
    EXPECT_FALSE(saned.Running());
    EXPECT_TRUE(GroupGone(first));

    const ChildRun nothing = Scanimage(saned.ClientConfigDir(), { "-L" }, 20);
    ASSERT_TRUE(nothing.exited) << Describe(nothing);
    EXPECT_EQ(nothing.out.find(Saned::DeviceName()), std::string::npos) << nothing.out;

    ASSERT_EQ(saned.Restart(), Saned::Outcome::Started) << saned.Message();
    EXPECT_NE(saned.Pid(), first);
    const ChildRun again = Scanimage(saned.ClientConfigDir(), { "-L" }, 20);
    ASSERT_TRUE(again.exited && again.exitCode == 0) << Describe(again);
    EXPECT_NE(again.out.find(Saned::DeviceName()), std::string::npos) << again.out;
}

TEST(SanedTest, KilledMidPageLeavesTheClientSpinning)
{
    // A page of many slow reads: saned is killed while it is being sent.
    std::string conf = Saned::DefaultTestConf();
    conf += "read-limit true\nread-limit-size 64\nread-delay true\nread-delay-duration 200000\n";
    SanedSetup setup;
    setup.testConf = conf;
    Saned saned(setup);
    START_SANED_OR_SKIP(saned);
    std::thread killer([&saned] {
        // Once a child of saned's serves the scan, and a little more.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        while (GroupSize(saned.Pid()) < 2 && std::chrono::steady_clock::now() < deadline);
        saned.Kill();
    });
    const ChildRun run = Scanimage(saned.ClientConfigDir(),
        { "-d", Saned::DeviceName(), "--format=pnm", "--resolution", "300", "-x", "200", "-y", "200" }, 8);
    killer.join();
    // The net backend answers "no data yet" for ever once the server is gone:
    // seconds of processor time, where waiting on a slow but living server
    // takes about a tenth of one.
    EXPECT_TRUE(run.timedOut) << Describe(run);
    EXPECT_GT(run.cpuSeconds, 1.0) << Describe(run);
}

TEST(SanedTest, SecondServerWaitsForTheFirstToLetGoOfThePort)
{
    Saned first;
    START_SANED_OR_SKIP(first);
    SanedSetup impatient;
    impatient.lockWaitSeconds = 1;
    Saned second(impatient);
    EXPECT_EQ(second.Start(), Saned::Outcome::Failed);
    EXPECT_NE(second.Message().find("another test kept saned's port"), std::string::npos) << second.Message();
    EXPECT_TRUE(first.Running());
    first.Stop();
    ASSERT_EQ(second.Start(), Saned::Outcome::Started) << second.Message();
    const ChildRun run = Scanimage(second.ClientConfigDir(), { "-L" }, 20);
    EXPECT_NE(run.out.find(Saned::DeviceName()), std::string::npos) << Describe(run);
}

TEST(SanedTest, PortHeldByAnotherProgramIsSaidWithItsName)
{
    // This test's own listener stands for a system saned; it takes the port
    // only while holding the lock, so no other test meets it.
    int fd = -1;
    SanedSetup setup;
    setup.onLocked = [&fd] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(Saned::kPort);
        inet_pton(AF_INET, Saned::kHost, &address.sin_addr);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || listen(fd, 1) != 0) {
            close(fd);
            fd = -1;
        }
    };
    Saned saned(setup);
    const Saned::Outcome outcome = saned.Start();
    if (fd < 0)
        GTEST_SKIP() << "port " << Saned::kPort << " was taken already: " << saned.Message();
    close(fd);
    EXPECT_EQ(outcome, Saned::Outcome::PortTaken) << saned.Message();
    EXPECT_FALSE(saned.Running());
    EXPECT_NE(saned.Message().find("(pid " + std::to_string(getpid()) + ")"), std::string::npos)
        << saned.Message();
}

// saned serves the failing backend too: faults on the server's side, at a
// chosen place rather than at a chosen time.
TEST(SanedTest, ServesTheFaultBackend)
{
    UseFaultBackendLibrary();
    SanedSetup setup;
    setup.backends = "pmfault";
    Saned saned(setup);
    // The process serving the connection ends halfway through page 2, well
    // after the client has begun reading it. (Ended before the client sees
    // the page start, scanimage ends the batch as if the feeder were empty,
    // with success.)
    saned.WriteServerFile("pmfault.conf", "width 6\nlines 4\ndelay 200\nfault read exit 2\n");
    START_SANED_OR_SKIP(saned);
    const ChildRun list = Scanimage(saned.ClientConfigDir(), { "-L" }, 20);
    EXPECT_NE(list.out.find("device `net:127.0.0.1:pmfault:0' is a picmerge fault device"), std::string::npos)
        << Describe(list);

    const std::string pages = saned.ClientConfigDir() + "/page%d.pnm";
    const ChildRun batch = Scanimage(saned.ClientConfigDir(),
        { "-d", Saned::DeviceName("pmfault:0"), "--format=pnm", "--source", "ADF", "--batch=" + pages }, 5);
    std::ifstream first(saned.ClientConfigDir() + "/page1.pnm", std::ios::binary);
    const std::string page1((std::istreambuf_iterator<char>(first)), {});
    ASSERT_GE(page1.size(), 24u);
    EXPECT_EQ(page1.substr(page1.size() - 24), std::string(24, char(FaultPagePixel(1))));
    // Then the net backend answers "no data yet" for ever, busily: a client
    // that waited would use a few hundredths of a second, while a busy one
    // gets its share of a core even on a machine loaded several times over.
    EXPECT_TRUE(batch.timedOut) << Describe(batch);
    EXPECT_GT(batch.cpuSeconds, 0.25) << Describe(batch);
    EXPECT_TRUE(saned.Running());
}

TEST(SanedTest, FoldersGoWithTheObject)
{
    std::string server;
    std::string client;
    {
        Saned saned;
        server = saned.ServerConfigDir();
        client = saned.ClientConfigDir();
        EXPECT_TRUE(std::filesystem::exists(server + "/saned.conf"));
        EXPECT_TRUE(std::filesystem::exists(client + "/net.conf"));
    }
    EXPECT_FALSE(std::filesystem::exists(server));
    EXPECT_FALSE(std::filesystem::exists(client));
}

struct PasswordCase {
    std::string name;
    // No credentials at all when empty.
    std::string password;
    bool scans;
};

void PrintTo(const PasswordCase& c, std::ostream* os)
{
    *os << c.name;
}

class PasswordTest : public ::testing::TestWithParam<PasswordCase> { };

TEST_P(PasswordTest, OnlyTheRightPasswordScans)
{
    SanedSetup setup;
    setup.users = "pmuser:secret:test\n";
    Saned saned(setup);
    START_SANED_OR_SKIP(saned);
    const std::string home = GetParam().password.empty() ? saned.ClientConfigDir()
                                                         : saned.ScanimageHome("pmuser", GetParam().password);
    const ChildRun run
        = Scanimage(saned.ClientConfigDir(), { "-d", Saned::DeviceName(), "--format=pnm" }, 30, home);
    ASSERT_TRUE(run.exited) << Describe(run);
    if (GetParam().scans) {
        EXPECT_EQ(run.exitCode, 0) << Describe(run);
        EXPECT_EQ(run.out.rfind("P5", 0), 0u);
    } else {
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.err.find("Access to resource has been denied"), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Credentials, PasswordTest,
    ::testing::Values(PasswordCase { "None", "", false }, PasswordCase { "Wrong", "guess", false },
        PasswordCase { "Right", "secret", true }),
    [](const auto& test) { return test.param.name; });

// A SANE client in this process (as the scanning code is) answers saned's
// password request from its authorisation callback: it is asked for the
// resource "net:127.0.0.1:test", with "$MD5$" and a challenge after it when
// the password travels hashed, and gives the plain password either way.
struct Credentials {
    static inline std::string password;
    static inline std::vector<std::string> resources;
    static void Answer(SANE_String_Const resource, SANE_Char* user, SANE_Char* secret)
    {
        resources.emplace_back(resource);
        std::snprintf(user, SANE_MAX_USERNAME_LEN, "%s", "pmuser");
        std::snprintf(secret, SANE_MAX_PASSWORD_LEN, "%s", password.c_str());
    }
};

TEST_P(PasswordTest, AuthorisationCallbackInThisProcess)
{
    SanedSetup setup;
    setup.users = "pmuser:secret:test\n";
    Saned saned(setup);
    START_SANED_OR_SKIP(saned);
    ScopedEnvironment config("SANE_CONFIG_DIR", saned.ClientConfigDir());
    Credentials::password = GetParam().password;
    Credentials::resources.clear();
    ASSERT_EQ(sane_init(nullptr, &Credentials::Answer), SANE_STATUS_GOOD);
    SANE_Handle handle = nullptr;
    const SANE_Status opened = sane_open(Saned::DeviceName().c_str(), &handle);
    if (handle)
        sane_close(handle);
    sane_exit();
    EXPECT_EQ(opened, GetParam().scans ? SANE_STATUS_GOOD : SANE_STATUS_ACCESS_DENIED)
        << sane_strstatus(opened);
    ASSERT_FALSE(Credentials::resources.empty());
    for (const std::string& resource : Credentials::resources)
        EXPECT_EQ(resource.substr(0, resource.find("$MD5$")), Saned::Resource()) << resource;
}

} // namespace
