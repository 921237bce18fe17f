// What the source's dialog remembers of the last scan, its source row with
// one source or more, and the words it shows for modes and sources.
#include "TwainSession.h"

#include "support/FakeSane.h"

#include "dsm/Labels.h"
#include "dsm/Manager.h"
#include "dsm/SourceDialog.h"
#include "dsm/SourceSettings.h"
#include "scanworker/ThreadLauncher.h"

#include "platform/WinApi.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// The last scan's settings come back as they were saved, each page size
// among them.
TEST(RememberedChoice, ComesBackAsItWasSaved)
{
    QTemporaryDir settingsFolder;
    // Never the user's own settings file.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
    for (const dsm::PageSize size : { dsm::PageSize::Letter, dsm::PageSize::A4, dsm::PageSize::WholeArea }) {
        SCOPED_TRACE(dsm::PageSizeLabel(size));
        dsm::ScanChoice choice;
        choice.device = "scanner:1";
        choice.mode = { "Gray", 1, dsm::ColourKind::BlackWhite };
        choice.resolution = 150;
        choice.source = "ADF";
        choice.pageSize = size;
        dsm::SaveScanChoice(choice);
        const std::optional<dsm::ScanChoice> loaded = dsm::LoadScanChoice();
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->pageSize, size);
        EXPECT_EQ(loaded->device, "scanner:1");
        EXPECT_EQ(loaded->mode, choice.mode);
        EXPECT_EQ(loaded->resolution, 150);
        EXPECT_EQ(loaded->source, "ADF");
    }
}

// A pipe where the settings file belongs is neither read nor replaced:
// reading it would wait for a writer that never comes, with the dialog's
// window held meanwhile.
TEST(RememberedChoice, APipeInTheFilesPlaceIsLeftAlone)
{
    QTemporaryDir settingsFolder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
    const QByteArray oldHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", settingsFolder.path().toUtf8());
    const std::string path = settingsFolder.filePath("picmerge/scanner.conf").toStdString();
    ASSERT_EQ(mkdir(settingsFolder.filePath("picmerge").toUtf8().constData(), 0700), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A reader held by the pipe is let go (end of file) once the bound has
    // passed, so that a failure ends the test instead of hanging it.
    const auto bounded = [&path](const char* what, std::function<void()> call) {
        std::future<void> done = std::async(std::launch::async, std::move(call));
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << what << " still waits on the pipe after 10 s";
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
        }
        done.wait();
    };
    bounded("LoadScanChoice", [] { EXPECT_FALSE(dsm::LoadScanChoice().has_value()); });
    dsm::ScanChoice choice;
    choice.device = "scanner:1";
    bounded("SaveScanChoice", [&choice] { dsm::SaveScanChoice(choice); });
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (oldHome.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldHome);
}

// The source's dialog over the tests' own device, in a process of the
// test's own (no worker process).
class FakeDeviceDialog : public ::testing::Test {
protected:
    FakeDeviceDialog()
    {
        ResetFakeDevice();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        owner.resize(640, 480);
        owner.show();
        session.window = CreateWindowHandle(&owner, MakeWindowProc([](HWND, UINT, WPARAM, LPARAM) {
            return LRESULT(0);
        }));
    }
    ~FakeDeviceDialog() override
    {
        session.CloseAll();
        DestroyWindowHandle(session.window);
    }

    // Opens the source with its dialog and waits until 扫描 can be pressed.
    ::testing::AssertionResult OpenReady()
    {
        if (session.OpenDSM() != TWRC_SUCCESS || session.OpenDS() != TWRC_SUCCESS
            || session.Enable(true) != TWRC_SUCCESS)
            return ::testing::AssertionFailure() << "the source did not open with its dialog";
        dialog = manager.SourceOf(session.app.Id)->Dialog();
        if (!dialog)
            return ::testing::AssertionFailure() << "no dialog";
        auto* scan = dialog->findChild<QPushButton*>("scanButton");
        if (!scan || !QTest::qWaitFor([scan] { return scan->isEnabled(); }, 10000))
            return ::testing::AssertionFailure() << "waited 10 s for 扫描 to be ready";
        return ::testing::AssertionSuccess();
    }

    // The row's label, found by its text.
    QLabel* SourceLabel() const
    {
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text() == "纸张来源：")
                return label;
        }
        return nullptr;
    }

    QTemporaryDir spool;
    QTemporaryDir settingsFolder;
    dsm::Manager manager { dsm::ThreadLauncher(FakeSane(), spool.path().toStdString()) };
    TwainSession session { std::bind(&dsm::Manager::Entry, &manager, std::placeholders::_1,
        std::placeholders::_2, std::placeholders::_3, std::placeholders::_4, std::placeholders::_5,
        std::placeholders::_6) };
    QWidget owner;
    dsm::SourceDialog* dialog = nullptr;
};

// 纸张来源 offers a choice only when there is one: with one source its row
// stays (nothing in the dialog moves) but cannot be changed.
TEST_F(FakeDeviceDialog, TheSourceRowOnlyWithMoreThanOneSource)
{
    for (const bool flatbedOnly : { true, false }) {
        SCOPED_TRACE(flatbedOnly ? "flatbed only" : "flatbed and feeder");
        TheFakeDevice().flatbedOnly = flatbedOnly;
        ASSERT_TRUE(OpenReady());
        auto* combo = dialog->findChild<QComboBox*>("sourceCombo");
        ASSERT_NE(combo, nullptr);
        ASSERT_NE(SourceLabel(), nullptr);
        EXPECT_EQ(combo->isEnabled(), !flatbedOnly);
        EXPECT_EQ(combo->count(), flatbedOnly ? 1 : 2);
        ASSERT_EQ(session.CloseAll(), TWRC_SUCCESS);
        dialog = nullptr;
    }
}

TEST(SourceLabels, NameFeedersAndFlatbedsInChinese)
{
    EXPECT_EQ(dsm::SourceLabel("Flatbed"), "平板");
    EXPECT_EQ(dsm::SourceLabel("Automatic Document Feeder"), "自动进纸器");
    EXPECT_EQ(dsm::SourceLabel("ADF Duplex"), "自动进纸器");
    EXPECT_EQ(dsm::SourceLabel("Transparency Adapter"), "Transparency Adapter");
}

// Colour, grey and black and white in Chinese; a mode with no name of ours
// as the device calls it.
TEST(ModeLabels, NameTheKindsInChineseAndTheRestAsTheDeviceDoes)
{
    EXPECT_EQ(dsm::ModeLabel({ "Color", 8, dsm::ColourKind::Colour }), "彩色");
    EXPECT_EQ(dsm::ModeLabel({ "Gray", 8, dsm::ColourKind::Grey }), "灰度");
    EXPECT_EQ(dsm::ModeLabel({ "Lineart", 0, dsm::ColourKind::BlackWhite }), "黑白");
    EXPECT_EQ(dsm::ModeLabel({ "Gray", 1, dsm::ColourKind::BlackWhite }), "黑白");
    EXPECT_EQ(dsm::ModeLabel({ "Halftone", 0, dsm::ColourKind::Other }), "Halftone");
}

} // namespace
