// Scanning a network scanner as users reach one: SANE's own server (saned)
// on this machine, through SANE's net driver in the scanning worker, with
// the server killed, restarted, or asking for a password.
#include "DialogSession.h"

#include "support/ChildProcess.h"
#include "support/FaultBackend.h"
#include "support/Saned.h"
#include "support/TestDevice.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>

namespace {

std::string ProcessFile(pid_t pid, const char* name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class NetworkScan : public ::testing::Test {
protected:
    // The test device's own folder is made (and named) once a process, by
    // whoever needs it first: before the server's is given.
    NetworkScan() { SaneTestFolder(); }
    void Use(Saned& saned) { config.emplace("SANE_CONFIG_DIR", saned.ClientConfigDir()); }
    std::optional<ScopedEnvironment> config;
    ScopedEnvironment stall { "PICMERGE_SCAN_STALL_SECONDS", "3" };
};

// A page over the network is, pixel for pixel, what scanimage gets over the
// network with the same settings: a coloured page, whose red and blue
// differ.
TEST_F(NetworkScan, APageIsWhatScanimageGets)
{
    TestDeviceSetup colour;
    colour.mode = "Color";
    SanedSetup setup;
    setup.testConf = TestConf(colour);
    Saned saned(setup);
    START_SANED_OR_SKIP(saned);
    Use(saned);
    const RgbImage expected
        = ScanimageOracle({ "-d", Saned::DeviceName(), "-l", "0", "-t", "0", "-x", "200", "-y", "200" });
    ASSERT_GT(expected.width, 0);
    DialogSession d;
    ASSERT_TRUE(d.OpenWithDialog());
    ASSERT_TRUE(d.WaitReady());
    EXPECT_EQ(d.Find<QComboBox>("deviceCombo")->currentData().toString().toStdString(), Saned::DeviceName());
    d.Click("scanButton");
    ASSERT_EQ(d.session.WaitForSource(30000), MSG_XFERREADY) << d.Status().toStdString();
    const std::vector<std::uint8_t> dib = d.session.NativeImage();
    EXPECT_TRUE(DibToRgb(dib.data(), dib.size()) == expected);
    TW_UINT16 count = 9;
    EXPECT_EQ(d.session.EndXfer(count), TWRC_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(d.CloseAndLeaveNothing());
}

// The server killed in the middle of a stack: the batch ends with a
// reason, the page before is kept and the window never waits for it.
TEST_F(NetworkScan, ServerKilledMidStackKeepsThePageBefore)
{
    UseFaultBackendLibrary();
    SanedSetup setup;
    setup.backends = "pmfault";
    Saned saned(setup);
    saned.WriteServerFile("pmfault.conf", "pages 3\nwidth 16\nlines 8\ndelay 60\n");
    START_SANED_OR_SKIP(saned);
    Use(saned);
    DialogSession d;
    // The broken connection's last reply can read as a password question.
    QuestionGuard questions;
    ASSERT_TRUE(d.OpenWithDialog());
    ASSERT_TRUE(d.WaitReady());
    d.ChooseFeeder();
    LoopWatch loop;
    d.Click("scanButton");
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.Find<QLabel>("pageLabel")->text() == "正在扫描第 2 页"; }, 15000))
        << "waited for the second page to start";
    saned.Kill();
    ASSERT_EQ(d.session.WaitForSource(15000), MSG_XFERREADY) << "waited for the page before the fault";
    EXPECT_EQ(d.Source()->PendingPages(), 1u);
    EXPECT_FALSE(d.Source()->LastError().empty());
    EXPECT_EQ(d.TakeAllFirstPixels(), std::vector<int> { FaultPagePixel(1) });
    EXPECT_TRUE(d.CloseAndLeaveNothing());
    EXPECT_LT(loop.Worst(), kLoopBoundMs) << "the window waited";
    EXPECT_EQ(questions.Rejected(), 0) << "the user was asked for a password";
}

// The server restarted under an open dialog: 刷新 finds the device again
// with a fresh worker, and it scans.
TEST_F(NetworkScan, RefreshAfterTheServerRestartedScansAgain)
{
    Saned saned;
    START_SANED_OR_SKIP(saned);
    Use(saned);
    DialogSession d;
    ASSERT_TRUE(d.OpenWithDialog());
    ASSERT_TRUE(d.WaitReady());
    ASSERT_EQ(saned.Restart(), Saned::Outcome::Started) << saned.Message();
    d.Click("refreshButton");
    ASSERT_TRUE(d.WaitReady(30000));
    d.Click("scanButton");
    ASSERT_EQ(d.session.WaitForSource(30000), MSG_XFERREADY) << d.Status().toStdString();
    EXPECT_EQ(d.Source()->PendingPages(), 1u);
    EXPECT_TRUE(d.CloseAndLeaveNothing());
}

struct PasswordCase {
    const char* name;
    std::string password;
    bool opens;
};

class NetworkPassword : public NetworkScan, public ::testing::WithParamInterface<PasswordCase> { };

// A server that asks for a password: the dialog asks the user; the right
// one scans, a wrong one says access was denied. The password reaches the
// worker only through its socket: never its command line or environment.
TEST_P(NetworkPassword, TheUserIsAskedAndAWrongPasswordIsSaid)
{
    SanedSetup setup;
    setup.users = "pmuser:secret:test\n";
    Saned saned(setup);
    START_SANED_OR_SKIP(saned);
    Use(saned);
    DialogSession d;
    int asked = 0;
    // The question is a modal dialog of its own: answered from a timer.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* ask = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!ask || ask->objectName() != "passwordDialog")
            return;
        ++asked;
        ask->findChild<QLineEdit*>("userEdit")->setText("pmuser");
        ask->findChild<QLineEdit*>("passwordEdit")->setText(QString::fromStdString(GetParam().password));
        ask->accept();
    });
    answer.start(20);
    ASSERT_TRUE(d.OpenWithDialog());
    if (GetParam().opens) {
        ASSERT_TRUE(d.WaitReady(30000));
        d.Click("scanButton");
        ASSERT_EQ(d.session.WaitForSource(30000), MSG_XFERREADY) << d.Status().toStdString();
        EXPECT_EQ(d.Source()->PendingPages(), 1u);
    } else {
        const QString denied = "无法打开扫描仪：无权使用扫描仪：Access to resource has been denied";
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.Status() == denied; }, 30000)) << d.Status().toStdString();
        EXPECT_FALSE(d.Find<QPushButton>("scanButton")->isEnabled());
    }
    EXPECT_GE(asked, 1);
    const std::vector<pid_t> workers = WorkerProcesses();
    ASSERT_EQ(workers.size(), 1u);
    for (const char* file : { "cmdline", "environ" })
        EXPECT_EQ(ProcessFile(workers.front(), file).find(GetParam().password), std::string::npos) << file;
    EXPECT_TRUE(d.CloseAndLeaveNothing());
}

INSTANTIATE_TEST_SUITE_P(Credentials, NetworkPassword,
    ::testing::Values(PasswordCase { "Right", "secret", true }, PasswordCase { "Wrong", "guess", false }),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
