// The manager and its source driven straight through the entry, against
// SANE's test device.
#include "Manager.h"
#include "TestDevice.h"
#include "TwainSession.h"

#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace std::placeholders;

class ManagerScan : public ::testing::Test {
protected:
    void SetUp() override { SaneTestFolder(); }

    // A session open up to an enabled source that has announced its batch.
    void StartBatch(TW_UINT16 mechanism, bool feeder = false)
    {
        ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
        ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
        ASSERT_EQ(session.SetCapability(ICAP_XFERMECH, TWTY_UINT16, mechanism), TWRC_SUCCESS);
        if (feeder) {
            ASSERT_EQ(session.SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
            ASSERT_EQ(session.SetCapability(CAP_AUTOFEED, TWTY_BOOL, 1), TWRC_SUCCESS);
        }
        ASSERT_EQ(session.Enable(false), TWRC_SUCCESS);
        ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    }

    void CloseAll()
    {
        EXPECT_EQ(session.Disable(), TWRC_SUCCESS);
        EXPECT_EQ(session.CloseDS(), TWRC_SUCCESS);
        EXPECT_EQ(session.CloseDSM(), TWRC_SUCCESS);
    }

    std::size_t SpoolFiles() const { return SpoolFilesIn(spool.path().toStdString()); }

    QTemporaryDir spool;
    dsm::Manager manager { dsm::RealSane(), spool.path().toStdString() };
    TwainSession session { std::bind(&dsm::Manager::Entry, &manager, _1, _2, _3, _4, _5, _6) };
};

struct PictureCase {
    std::string name;
    TestDeviceSetup setup;
    // Columns of the oracle's picture to compare with (0: all).
    int cropTo = 0;
};

class ManagerPicture : public ManagerScan, public ::testing::WithParamInterface<PictureCase> { };

TEST_P(ManagerPicture, NativeTransferGivesTheDevicesPicture)
{
    ConfigureTestDevice(GetParam().setup);
    RgbImage expected = ScanimageOracle();
    ASSERT_GT(expected.width, 0);
    if (GetParam().cropTo)
        expected = Crop(expected, GetParam().cropTo);

    StartBatch(TWSX_NATIVE);
    TW_PENDINGXFERS pending {};
    ASSERT_EQ(session.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, 1);
    const std::vector<std::uint8_t> dib = session.NativeImage();
    ASSERT_FALSE(dib.empty());
    const RgbImage got = DibToRgb(dib.data(), dib.size());
    EXPECT_EQ(got.width, expected.width);
    EXPECT_EQ(got.height, expected.height);
    EXPECT_TRUE(got == expected);
    TW_UINT16 count = 99;
    EXPECT_EQ(session.EndXfer(count), TWRC_SUCCESS);
    EXPECT_EQ(count, 0);
    CloseAll();
    EXPECT_EQ(SpoolFiles(), 0u);
}

TestDeviceSetup Setup(std::function<void(TestDeviceSetup&)> change)
{
    TestDeviceSetup setup;
    change(setup);
    return setup;
}

INSTANTIATE_TEST_SUITE_P(TestDevice, ManagerPicture,
    ::testing::Values(PictureCase { "Grey", Setup([](auto&) {}) },
        PictureCase { "Colour", Setup([](auto& s) { s.mode = "Color"; }) },
        PictureCase { "LineArt", Setup([](auto& s) { s.depth = 1; }) },
        PictureCase { "Grey16", Setup([](auto& s) { s.depth = 16; }) },
        PictureCase { "Colour16", Setup([](auto& s) { s.mode = "Color", s.depth = 16; }) },
        PictureCase { "ThreePass", Setup([](auto& s) { s.mode = "Color", s.threePass = true; }) },
        PictureCase { "ThreePassBlueFirst",
            Setup([](auto& s) { s.mode = "Color", s.threePass = true, s.threePassOrder = "BGR"; }) },
        PictureCase { "HandScanner", Setup([](auto& s) { s.handScanner = true; }) },
        PictureCase { "FuzzyParameters", Setup([](auto& s) { s.mode = "Color", s.fuzzyParameters = true; }) },
        PictureCase { "ReadLimit", Setup([](auto& s) { s.readLimit = true, s.readLimitSize = 7; }) },
        PictureCase { "OtherByteOrder", Setup([](auto& s) { s.depth = 16, s.invertEndianess = true; }) }),
    [](const ::testing::TestParamInfo<PictureCase>& p) { return p.param.name; });

} // namespace
