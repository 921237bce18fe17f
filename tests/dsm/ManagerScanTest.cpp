// The manager and its source driven straight through the entry, against
// SANE's test device.
#include "ManagerFixture.h"

#include "platform/WinBitmap.h"

#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>

namespace {

// Runs TWAIN sessions against the device and compares the pictures that arrive with a reference
// obtained apart from the session. Where a test needs special device settings it makes them first,
// then opens, negotiates, enables, waits for the source's message, and transfers. Native and file
// results pass through DibToRgb and memory strips through StripsToRgb, so the three mechanisms are
// judged in one RGB form. The fault and early-close cases end before any transfer. Each test
// finishes by checking that closing left no file in the spool folder.
class ManagerScan : public ManagerFixture {
protected:
    void SetUp() override { SaneTestFolder(); }

    // A session open up to an enabled source that has announced its batch.
    void StartBatch(TW_UINT16 mechanism, bool feeder = false)
    {
        // Each step needs the state left by the one before. An ASSERT that fails leaves only this
        // helper, not the test that called it.
        ASSERT_EQ(session.OpenAndNegotiate(mechanism, feeder), TWRC_SUCCESS);
        ASSERT_EQ(session.Enable(false), TWRC_SUCCESS);
        ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    }

};

class ManagerPicture : public ManagerScan, public ::testing::WithParamInterface<PictureCase> { };

// Red, green, blue from memory strips: whole rows, top row first, red first.
RgbImage StripsToRgb(const TwainSession::Strips& memory, bool oneIsBlack)
{
    const int width = memory.info.ImageWidth;
    const int height = memory.info.ImageLength;
    // An empty picture stands for unusable strips. It cannot pass as a match, because the caller
    // has already required a reference wider than 0.
    if (memory.strips.empty() || width <= 0 || height <= 0)
        return {};
    // The first strip's row length is used for the whole picture, padding included, so it may
    // exceed the bytes the pixels need.
    const std::size_t rowBytes = memory.strips.front().BytesPerRow;
    // Too few bytes for all rows would make the loop below read past the end of the buffer.
    if (memory.rows.size() < rowBytes * height)
        return {};
    // The result is packed without row padding: in a picture 5 wide, pixel x=2, y=1 starts at byte
    // (1 * 5 + 2) * 3 = 21.
    RgbImage image { width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3) };
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = memory.rows.data() + rowBytes * y;
        for (int x = 0; x < width; ++x) {
            std::uint8_t* out = &image.rgb[(std::size_t(y) * width + x) * 3];
            switch (memory.info.PixelType) {
            case TWPT_BW: {
                // The leftmost pixel is the highest bit of its byte: x=10 lies in byte 1, shifted
                // right by 7 - 2 = 5.
                const bool bit = (row[x / 8] >> (7 - x % 8)) & 1;
                // A bit equal to oneIsBlack is black: with true a 1 becomes 0, with false a 0
                // does.
                out[0] = out[1] = out[2] = bit == oneIsBlack ? 0 : 255;
                break;
            }
            case TWPT_GRAY:
                out[0] = out[1] = out[2] = row[x];
                break;
            default:
                std::copy(row + 3 * x, row + 3 * x + 3, out);
            }
        }
    }
    return image;
}

TEST_P(ManagerPicture, EveryTransferGivesTheDevicesPicture)
{
    // An empty reference stops the test, since StripsToRgb also returns an empty picture when it
    // fails and the two could compare equal.
    const RgbImage expected = ExpectedPicture(GetParam());
    ASSERT_GT(expected.width, 0);
    QTemporaryDir files;

    ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
    ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
    // One open source serves all three rounds. Disable at the end of a round is what lets the next
    // one set the mechanism, which is refused while the source is enabled.
    for (const TW_UINT16 mechanism : { TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY }) {
        SCOPED_TRACE("mechanism " + std::to_string(mechanism));
        ASSERT_EQ(session.SetCapability(ICAP_XFERMECH, TWTY_UINT16, mechanism), TWRC_SUCCESS);
        ASSERT_EQ(session.Enable(false), TWRC_SUCCESS);
        ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
        TW_PENDINGXFERS pending {};
        ASSERT_EQ(session.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS);
        EXPECT_EQ(pending.Count, 1);
        RgbImage got;
        if (mechanism == TWSX_NATIVE) {
            const std::vector<std::uint8_t> dib = session.NativeImage();
            got = DibToRgb(dib.data(), dib.size());
        } else if (mechanism == TWSX_FILE) {
            const std::vector<std::uint8_t> file
                = session.FileImage(files.filePath("page.bmp").toStdString());
            // 14 bytes is the BMP file header; the bitmap that DibToRgb reads starts right after
            // it.
            ASSERT_GT(file.size(), 14u);
            EXPECT_EQ(file[0], 'B');
            EXPECT_EQ(file[1], 'M');
            BITMAPFILEHEADER header {};
            std::memcpy(&header, file.data(), sizeof(header));
            const std::uint32_t declared = header.bfSize;
            EXPECT_EQ(declared, file.size());
            got = DibToRgb(file.data() + 14, file.size() - 14);
        } else {
            // Vanilla means that zero is the lightest shade, so in black and white a 1 is black.
            const bool vanilla = session.GetCapability(ICAP_PIXELFLAVOR) == TWPF_VANILLA;
            const TwainSession::Strips memory = session.MemoryImage();
            EXPECT_EQ(memory.rc, TWRC_XFERDONE);
            got = StripsToRgb(memory, vanilla);
        }
        EXPECT_EQ(got.width, expected.width);
        EXPECT_EQ(got.height, expected.height);
        EXPECT_TRUE(got == expected);
        // Starts at a value no single page can give, so the 0 checked below must have been written
        // by EndXfer.
        TW_UINT16 count = 99;
        EXPECT_EQ(session.EndXfer(count), TWRC_SUCCESS);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(session.Disable(), TWRC_SUCCESS);
    }
    EXPECT_EQ(session.CloseDS(), TWRC_SUCCESS);
    EXPECT_EQ(session.CloseDSM(), TWRC_SUCCESS);
    EXPECT_EQ(SpoolFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TestDevice, ManagerPicture, ::testing::ValuesIn(PictureCases()),
    [](const ::testing::TestParamInfo<PictureCase>& p) { return p.param.name; });

} // namespace

namespace {

TEST_F(ManagerScan, TheFeederStackGivesTenPagesWithAnExactCount)
{
    TestDeviceSetup colour;
    colour.mode = "Color";
    ConfigureTestDevice(colour);
    const RgbImage expected = ScanimageOracle();
    StartBatch(TWSX_NATIVE, true);
    std::vector<int> counts;
    // The count after each EndXfer is what remains, so ten pages give 9 down to 0. The limit of 20
    // ends the loop if 0 never comes.
    TW_UINT16 count = 0;
    do {
        const std::vector<std::uint8_t> dib = session.NativeImage();
        EXPECT_TRUE(DibToRgb(dib.data(), dib.size()) == expected);
        ASSERT_EQ(session.EndXfer(count), TWRC_SUCCESS);
        counts.push_back(count);
    } while (count != 0 && counts.size() < 20);
    EXPECT_EQ(counts, (std::vector<int> { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0 }));
    // Asked before CloseAll, while the source is still open, because the result of SourceOf is
    // dereferenced.
    EXPECT_EQ(manager.SourceOf(session.app.Id)->LastError(), "");
    CloseAll();
    EXPECT_EQ(SpoolFiles(), 0u);
}

// One injected fault: status configures the device, sentence is how the kept error must begin, and
// name becomes part of the test's name.
struct DeviceFault {
    std::string name;
    std::string status;
    std::string sentence;
};

// Failures name the case, not its bytes.
void PrintTo(const DeviceFault& c, std::ostream* os)
{
    *os << c.name;
}

class ManagerDeviceFault : public ManagerScan, public ::testing::WithParamInterface<DeviceFault> { };

// Faults the test device injects in every read: nothing to hand over, the
// source asks to be closed and keeps the error with SANE's own text.
TEST_P(ManagerDeviceFault, EndTheBatchWithTheErrorKept)
{
    TestDeviceSetup setup;
    setup.readStatus = GetParam().status;
    ConfigureTestDevice(setup);
    ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
    ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
    ASSERT_EQ(session.SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
    // Enabling succeeds even though every read will fail; the fault only shows in the message that
    // follows.
    ASSERT_EQ(session.Enable(false), TWRC_SUCCESS);
    EXPECT_EQ(session.WaitForSource(), MSG_CLOSEDSREQ);
    const std::string error = manager.SourceOf(session.app.Id)->LastError();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind(GetParam().sentence + "：", 0), 0u) << error;
    // The full-width colon takes 3 bytes in UTF-8. After "卡纸", 6 bytes, it is found at 6 and
    // SANE's text starts at 9.
    EXPECT_EQ(error.substr(error.find("：") + 3),
        sane_strstatus(GetParam().status == "SANE_STATUS_JAMMED" ? SANE_STATUS_JAMMED
                : GetParam().status == "SANE_STATUS_IO_ERROR"    ? SANE_STATUS_IO_ERROR
                : GetParam().status == "SANE_STATUS_NO_DOCS"     ? SANE_STATUS_NO_DOCS
                : GetParam().status == "SANE_STATUS_CANCELLED"   ? SANE_STATUS_CANCELLED
                                                                 : SANE_STATUS_COVER_OPEN));
    CloseAll();
    EXPECT_EQ(SpoolFiles(), 0u);
}

// A further status also needs its own branch in the comparison above, whose last branch takes
// whatever is left as COVER_OPEN.
INSTANTIATE_TEST_SUITE_P(TestDevice, ManagerDeviceFault,
    ::testing::Values(DeviceFault { "Jammed", "SANE_STATUS_JAMMED", "卡纸" },
        DeviceFault { "IoError", "SANE_STATUS_IO_ERROR", "与扫描仪通信出错" },
        DeviceFault { "NoDocs", "SANE_STATUS_NO_DOCS", "进纸器中没有纸" },
        DeviceFault { "Cancelled", "SANE_STATUS_CANCELLED", "扫描已取消" },
        DeviceFault { "CoverOpen", "SANE_STATUS_COVER_OPEN", "扫描仪盖板已打开" }),
    [](const ::testing::TestParamInfo<DeviceFault>& p) { return p.param.name; });

// A slow device: closing while it scans stops it within a second, leaves
// no thread and no spooled page.
TEST_F(ManagerScan, ClosingWhileTheDeviceScansStopsAtOnce)
{
    ConfigureTestDevice(SlowTestDevice());
    // Counted before the manager is opened, so that threads started for the session show up as a
    // difference at the end.
    const std::size_t threadsBefore = ThreadCount();
    ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
    ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
    ASSERT_EQ(session.SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
    ASSERT_EQ(session.Enable(false), TWRC_SUCCESS);
    // Half a second with the event loop running lets the scan begin; the one spool file then
    // proves that closing interrupts a page under way.
    QTest::qWait(500);
    EXPECT_EQ(SpoolFiles(), 1u);
    const auto start = std::chrono::steady_clock::now();
    CloseAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(SpoolFiles(), 0u);
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_TRUE(session.posted.empty());
    EXPECT_TRUE(WorkerProcesses().empty());
}

} // namespace
