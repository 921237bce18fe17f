// The library as the program loads it: DSM_Entry its only way in, its
// manager gone when it is unloaded.
#include "TwainSession.h"

#include "support/TestDevice.h"

#include "platform/Modules.h"

#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        SaneTestFolder();
        module = LoadLibrary(LIBTWAIN_PATH);
        ASSERT_NE(module, 0u);
        entry = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(module, "DSM_Entry"));
        ASSERT_NE(entry, nullptr);
        session = std::make_unique<TwainSession>(entry);
    }
    void TearDown() override
    {
        if (module)
            FreeLibrary(module);
    }

    QTemporaryDir spool;
    // The library spools where the system's temporary folder is.
    TemporaryFolderSetting tmpdir { spool.path().toStdString() };
    HMODULE module = 0;
    DSMENTRYPROC entry = nullptr;
    std::unique_ptr<TwainSession> session;
};

TEST_F(Library, ScansAFlatbedPageThroughItsEntry)
{
    ConfigureTestDevice(TestDeviceSetup {});
    const RgbImage expected = ScanimageOracle();
    ASSERT_EQ(session->OpenDSM(), TWRC_SUCCESS);
    EXPECT_NE(session->app.Id, 0u);
    ASSERT_EQ(session->OpenDS(), TWRC_SUCCESS);
    EXPECT_STREQ(session->source.ProductName, "SANE 扫描仪");
    const TW_UINT32 groups = session->source.SupportedGroups;
    EXPECT_EQ(groups, TW_UINT32(DG_CONTROL | DG_IMAGE));
    EXPECT_NE(session->source.Id, session->app.Id);
    EXPECT_EQ(session->GetCapability(CAP_FEEDERENABLED), 0);
    EXPECT_EQ(session->GetCapability(ICAP_UNITS), TWUN_INCHES);
    ASSERT_EQ(session->SetCapability(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE), TWRC_SUCCESS);
    ASSERT_EQ(session->Enable(false), TWRC_SUCCESS);
    ASSERT_EQ(session->WaitForSource(), MSG_XFERREADY);
    const std::vector<std::uint8_t> dib = session->NativeImage();
    EXPECT_TRUE(DibToRgb(dib.data(), dib.size()) == expected);
    TW_UINT16 count = 9;
    EXPECT_EQ(session->EndXfer(count), TWRC_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(session->Disable(), TWRC_SUCCESS);
    EXPECT_EQ(session->CloseDS(), TWRC_SUCCESS);
    EXPECT_EQ(session->CloseDSM(), TWRC_SUCCESS);
}

// Unloading the library while its device scans stops the device, waits for
// the source's thread and leaves no spooled page.
TEST_F(Library, UnloadingWhileTheDeviceScansLeavesNothingRunning)
{
    ConfigureTestDevice(SlowTestDevice());
    const std::size_t threadsBefore = ThreadCount();
    ASSERT_EQ(session->OpenDSM(), TWRC_SUCCESS);
    ASSERT_EQ(session->OpenDS(), TWRC_SUCCESS);
    ASSERT_EQ(session->SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
    ASSERT_EQ(session->Enable(false), TWRC_SUCCESS);
    QTest::qWait(500);
    EXPECT_GT(ThreadCount(), threadsBefore);
    EXPECT_EQ(SpoolFilesIn(spool.path().toStdString()), 1u);
    // Closing the manager with its source open is out of order, and refused.
    EXPECT_EQ(session->CloseDSM(), TWRC_FAILURE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(FreeLibrary(module));
    module = 0;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(SpoolFilesIn(spool.path().toStdString()), 0u);
    EXPECT_TRUE(WorkerProcesses().empty());
}

} // namespace
