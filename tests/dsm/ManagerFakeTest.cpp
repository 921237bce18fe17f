// The manager over a device of the tests' own: faults in the middle of a
// stack, a missing device, cancelling, and what SANE sees of it all.
#include "ManagerFixture.h"
#include "TwainSession.h"

#include "support/FakeSane.h"
#include "support/TestDevice.h"

#include "dsm/PageDib.h"
#include "scanworker/ThreadLauncher.h"

#include "platform/WinBitmap.h"

#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>

namespace {

using namespace std::placeholders;

class ManagerFake : public ManagerFixture {
protected:
    ManagerFake()
        : ManagerFixture(&FakeSane())
    {
    }
    void SetUp() override { ResetFakeDevice(); }

    void OpenAndEnable(bool feeder, TW_UINT16 enableResult = TWRC_SUCCESS)
    {
        ASSERT_EQ(session.OpenAndNegotiate(TWSX_NATIVE, feeder), TWRC_SUCCESS);
        ASSERT_EQ(session.Enable(false), enableResult);
    }

    // A feeder of `pages` pages that scans slowly enough to be caught
    // midway, enabled.
    void StartSlowFeeder(int pages)
    {
        TheFakeDevice().pagesInFeeder = pages;
        TheFakeDevice().width = 10;
        TheFakeDevice().lines = 10;
        TheFakeDevice().slowReadMilliseconds = 2;
        OpenAndEnable(true);
    }

    // Native transfers until the source has nothing left: the grey value of
    // each page's first pixel and the Count after each.
    struct Taken {
        std::vector<int> values;
        std::vector<int> counts;
    };
    Taken TakeAll()
    {
        Taken taken;
        TW_UINT16 count = 0;
        do {
            const std::vector<std::uint8_t> dib = session.NativeImage();
            if (dib.size() <= 40 + 4 * 256) {
                ADD_FAILURE() << "no image after " << taken.values.size();
                break;
            }
            taken.values.push_back(dib[40 + 4 * 256]);
            const TW_UINT16 ended = session.EndXfer(count);
            taken.counts.push_back(count);
            if (ended != TWRC_SUCCESS) {
                ADD_FAILURE() << "MSG_ENDXFER answered " << ended;
                break;
            }
        } while (count != 0);
        return taken;
    }
};

TEST_F(ManagerFake, FeederGivesEveryPageInOrderWithAnExactCount)
{
    TheFakeDevice().pagesInFeeder = 4;
    OpenAndEnable(true);
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    const auto [values, counts] = TakeAll();
    EXPECT_EQ(values, (std::vector<int> { 10, 20, 30, 40 }));
    EXPECT_EQ(counts, (std::vector<int> { 3, 2, 1, 0 }));
    EXPECT_EQ(manager.SourceOf(session.app.Id)->LastError(), "");
    EXPECT_EQ(TheFakeDevice().source, "ADF");
    CloseAll();
}

TEST_F(ManagerFake, FlatbedGivesOnePage)
{
    OpenAndEnable(false);
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    EXPECT_EQ(TakeAll().values, (std::vector<int> { 10 }));
    EXPECT_EQ(TheFakeDevice().source, "Flatbed");
    CloseAll();
}

struct FaultCase {
    std::string name;
    SANE_Status status;
    std::string sentence;
};

// Failures name the case, not its bytes.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class ManagerFault : public ManagerFake, public ::testing::WithParamInterface<FaultCase> { };

// A fault in the middle of a stack ends the batch: the pages before it are
// delivered and the error is kept, in Chinese with SANE's own text.
TEST_P(ManagerFault, PagesBeforeAFaultAreDeliveredAndTheErrorKept)
{
    TheFakeDevice().pagesInFeeder = 5;
    TheFakeDevice().failAtPage = 2;
    TheFakeDevice().failStatus = GetParam().status;
    OpenAndEnable(true);
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    const auto [values, counts] = TakeAll();
    EXPECT_EQ(values, (std::vector<int> { 10, 20 }));
    EXPECT_EQ(counts, (std::vector<int> { 1, 0 }));
    const std::string error = manager.SourceOf(session.app.Id)->LastError();
    EXPECT_EQ(error, GetParam().sentence + "：" + FakeSane().strstatus(GetParam().status));
    CloseAll();
    EXPECT_EQ(SpoolFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ManagerFault,
    ::testing::Values(FaultCase { "Jammed", SANE_STATUS_JAMMED, "卡纸" },
        FaultCase { "CoverOpen", SANE_STATUS_COVER_OPEN, "扫描仪盖板已打开" },
        FaultCase { "IoError", SANE_STATUS_IO_ERROR, "与扫描仪通信出错" },
        FaultCase { "NoMemory", SANE_STATUS_NO_MEM, "内存不足" }),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return p.param.name; });

TEST_F(ManagerFake, AFaultOnTheFirstPageAsksToBeClosed)
{
    TheFakeDevice().failAtPage = 0;
    TheFakeDevice().failStatus = SANE_STATUS_IO_ERROR;
    OpenAndEnable(false);
    EXPECT_EQ(session.WaitForSource(), MSG_CLOSEDSREQ);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->PendingPages(), 0u);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->LastError(), "与扫描仪通信出错：Some status");
    CloseAll();
}

TEST_F(ManagerFake, AnEmptyFeederAsksToBeClosed)
{
    TheFakeDevice().pagesInFeeder = 0;
    OpenAndEnable(true);
    EXPECT_EQ(session.WaitForSource(), MSG_CLOSEDSREQ);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->LastError(), "进纸器中没有纸：Some status");
    CloseAll();
}

TEST_F(ManagerFake, WithoutADeviceEnablingFails)
{
    TheFakeDevice().present = false;
    OpenAndEnable(false, TWRC_FAILURE);
    EXPECT_EQ(session.SourceCondition(), TWCC_OPERATIONERROR);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->CurrentState(), dsm::DataSource::Open);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->LastError(), "没有找到扫描仪");
    // And nothing to feed from.
    EXPECT_EQ(session.SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_FAILURE);
    EXPECT_EQ(session.CloseDS(), TWRC_SUCCESS);
    EXPECT_EQ(session.CloseDSM(), TWRC_SUCCESS);
}

// SANE is used from the source's own thread only, initialised once per
// open source and let go of when it closes; the device is closed with it.
TEST_F(ManagerFake, SaneRunsOnTheSourcesThreadAndIsReleasedWhenItCloses)
{
    for (int round = 0; round < 2; ++round) {
        OpenAndEnable(false);
        ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
        TakeAll();
        CloseAll();
    }
    const FakeDevice& device = TheFakeDevice();
    EXPECT_EQ(device.inits, 2);
    EXPECT_EQ(device.exits, 2);
    EXPECT_EQ(device.opens, 2);
    EXPECT_EQ(device.closes, 2);
    EXPECT_FALSE(device.threads.contains(std::this_thread::get_id()));
}

// Closing while the device runs cancels it, waits for the thread and leaves
// no spooled page.
TEST_F(ManagerFake, ClosingMidBatchCancelsAtOnceAndLeavesNothing)
{
    const std::size_t threadsBefore = ThreadCount();
    StartSlowFeeder(50);
    ASSERT_TRUE(QTest::qWaitFor([] { return TheFakeDevice().page >= 1; }, 60000));
    EXPECT_GE(SpoolFiles(), 1u);
    const auto start = std::chrono::steady_clock::now();
    CloseAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_LT(TheFakeDevice().page, 50);
    EXPECT_GE(TheFakeDevice().cancels, 1);
    EXPECT_EQ(TheFakeDevice().closes, 1);
    EXPECT_EQ(SpoolFiles(), 0u);
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

// The dialog's cancel: the batch stops, the pages done are delivered, the
// page in progress is dropped, and the reason is kept.
TEST_F(ManagerFake, CancellingKeepsThePagesDoneAndDropsThePageInProgress)
{
    StartSlowFeeder(6);
    ASSERT_TRUE(QTest::qWaitFor([] { return TheFakeDevice().page >= 2; }, 20000));
    manager.SourceOf(session.app.Id)->CancelScan();
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    const auto [values, counts] = TakeAll();
    ASSERT_GE(values.size(), 2u);
    ASSERT_LT(values.size(), 6u);
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i], FakePageValue(static_cast<int>(i)));
    EXPECT_EQ(manager.SourceOf(session.app.Id)->LastError(), "扫描已取消：Some status");
    EXPECT_GE(TheFakeDevice().cancels, 1);
    CloseAll();
}

// The one source is the default, the first and the last; capabilities come
// in the containers the standard gives them.
TEST_F(ManagerFake, IdentitiesAndCapabilityContainers)
{
    ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
    TW_IDENTITY identity {};
    EXPECT_EQ(session.ToManager(DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &identity), TWRC_SUCCESS);
    EXPECT_STREQ(identity.ProductName, "SANE 扫描仪");
    EXPECT_EQ(session.ToManager(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &identity), TWRC_SUCCESS);
    EXPECT_EQ(session.ToManager(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &identity), TWRC_ENDOFLIST);
    ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
    EXPECT_EQ(session.ToManager(DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &identity), TWRC_SUCCESS);
    const TW_UINT32 id = identity.Id;
    EXPECT_EQ(id, session.source.Id);

    ASSERT_EQ(session.SetCapability(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_SUCCESS);
    TW_CAPABILITY mechanism { ICAP_XFERMECH, TWON_DONTCARE16, 0 };
    ASSERT_EQ(session.ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &mechanism), TWRC_SUCCESS);
    EXPECT_EQ(mechanism.ConType, TWON_ENUMERATION);
    {
        const auto* e = static_cast<const TW_ENUMERATION*>(GlobalLock(mechanism.hContainer));
        ASSERT_NE(e, nullptr);
        const TW_UINT32 items = e->NumItems;
        const TW_UINT32 current = e->CurrentIndex;
        EXPECT_EQ(items, 3u);
        EXPECT_EQ(current, TW_UINT32(TWSX_MEMORY));
        GlobalUnlock(mechanism.hContainer);
        GlobalFree(mechanism.hContainer);
    }
    EXPECT_EQ(session.GetCapability(ICAP_XFERMECH), TWSX_MEMORY);
    EXPECT_EQ(session.GetCapability(ICAP_XFERMECH, MSG_GETDEFAULT), TWSX_NATIVE);
    EXPECT_EQ(session.GetCapability(ICAP_XFERMECH, MSG_RESET), TWSX_NATIVE);
    EXPECT_EQ(session.GetCapability(ICAP_XFERMECH), TWSX_NATIVE);
    EXPECT_EQ(session.GetCapability(CAP_UICONTROLLABLE), 1);
    EXPECT_EQ(session.GetCapability(ICAP_PIXELFLAVOR), TWPF_CHOCOLATE);
    // Switching the feeder off switches automatic feeding off with it.
    ASSERT_EQ(session.SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
    ASSERT_EQ(session.SetCapability(CAP_AUTOFEED, TWTY_BOOL, 1), TWRC_SUCCESS);
    EXPECT_EQ(session.GetCapability(CAP_AUTOFEED), 1);
    ASSERT_EQ(session.SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, 0), TWRC_SUCCESS);
    EXPECT_EQ(session.GetCapability(CAP_AUTOFEED), 0);

    TW_CAPABILITY supported { CAP_SUPPORTEDCAPS, TWON_DONTCARE16, 0 };
    ASSERT_EQ(session.ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &supported), TWRC_SUCCESS);
    EXPECT_EQ(supported.ConType, TWON_ARRAY);
    {
        const auto* a = static_cast<const std::uint8_t*>(GlobalLock(supported.hContainer));
        ASSERT_NE(a, nullptr);
        TW_ARRAY head {};
        std::memcpy(&head, a, offsetof(TW_ARRAY, ItemList));
        std::vector<TW_UINT16> caps(head.NumItems);
        std::memcpy(caps.data(), a + offsetof(TW_ARRAY, ItemList), 2 * caps.size());
        for (const TW_UINT16 cap :
            { ICAP_XFERMECH, CAP_FEEDERENABLED, CAP_AUTOFEED, ICAP_UNITS, ICAP_PIXELFLAVOR })
            EXPECT_NE(std::find(caps.begin(), caps.end(), cap), caps.end()) << cap;
        GlobalUnlock(supported.hContainer);
        GlobalFree(supported.hContainer);
    }
    EXPECT_EQ(session.CloseDS(), TWRC_SUCCESS);
    EXPECT_EQ(session.CloseDSM(), TWRC_SUCCESS);
}

struct FrameFault {
    std::string name;
    int width;
    int format;
};

// Failures name the case, not its bytes.
void PrintTo(const FrameFault& c, std::ostream* os)
{
    *os << c.name;
}

class ManagerFrameFault : public ManagerFake, public ::testing::WithParamInterface<FrameFault> { };

// A frame no DIB could hold, or of a format SANE does not know, ends the
// batch with a reason instead of a picture, before anything is read.
TEST_P(ManagerFrameFault, IsRefusedBeforeAnyRead)
{
    TheFakeDevice().width = GetParam().width;
    TheFakeDevice().format = GetParam().format;
    TheFakeDevice().lines = 1;
    OpenAndEnable(false);
    EXPECT_EQ(session.WaitForSource(), MSG_CLOSEDSREQ);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->LastError(), "扫描仪送来的图像格式不受支持");
    EXPECT_EQ(TheFakeDevice().reads, 0);
    CloseAll();
    EXPECT_EQ(SpoolFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, ManagerFrameFault,
    ::testing::Values(FrameFault { "TooWideForADib", (1 << 18) + 1, SANE_FRAME_GRAY },
        FrameFault { "FormatBeyondTheEnumeration", 5, 100 }, FrameFault { "NegativeFormat", 5, -1 }),
    [](const ::testing::TestParamInfo<FrameFault>& p) { return p.param.name; });

TEST_F(ManagerFake, NowhereToSpoolEndsTheBatchWithTheReason)
{
    dsm::Manager nowhere(dsm::ThreadLauncher(FakeSane(), spool.filePath("missing").toStdString()));
    TwainSession other(std::bind(&dsm::Manager::Entry, &nowhere, _1, _2, _3, _4, _5, _6));
    ASSERT_EQ(other.OpenDSM(), TWRC_SUCCESS);
    ASSERT_EQ(other.OpenDS(), TWRC_SUCCESS);
    ASSERT_EQ(other.Enable(false), TWRC_SUCCESS);
    EXPECT_EQ(other.WaitForSource(), MSG_CLOSEDSREQ);
    EXPECT_EQ(nowhere.SourceOf(other.app.Id)->LastError(), "无法建立临时文件：No such file or directory");
    EXPECT_EQ(other.Disable(), TWRC_SUCCESS);
    EXPECT_EQ(other.CloseDS(), TWRC_SUCCESS);
}

// A batch cancelled by disabling says nothing more that counts; the next
// enabling starts afresh, and the page that was cut short comes again.
TEST_F(ManagerFake, DisablingMidBatchThenEnablingAgainGivesOnlyTheNewBatch)
{
    StartSlowFeeder(2);
    ASSERT_TRUE(QTest::qWaitFor([] { return TheFakeDevice().reads > 5; }, 10000));
    EXPECT_EQ(session.Disable(), TWRC_SUCCESS);
    ASSERT_EQ(session.Enable(false), TWRC_SUCCESS);
    TW_UINT16 message = MSG_NULL;
    for (int i = 0; i < 5 && message == MSG_NULL; ++i)
        message = session.WaitForSource(20000);
    ASSERT_EQ(message, MSG_XFERREADY);
    const auto [values, counts] = TakeAll();
    EXPECT_EQ(values, (std::vector<int> { 10, 20 }));
    EXPECT_EQ(counts, (std::vector<int> { 1, 0 }));
    CloseAll();
}

// Other programs size the picture from its pels per metre: 50 dpi is
// 1968.5 of them, which rounds to 1969 (cut short, 1968).
TEST_F(ManagerFake, NativeAndFileDibsCarryTheResolutionInPelsPerMetre)
{
    TheFakeDevice().resolution = 50;
    QTemporaryDir files;
    ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
    ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
    for (const TW_UINT16 mechanism : { TWSX_NATIVE, TWSX_FILE }) {
        SCOPED_TRACE("mechanism " + std::to_string(mechanism));
        ASSERT_EQ(session.SetCapability(ICAP_XFERMECH, TWTY_UINT16, mechanism), TWRC_SUCCESS);
        ASSERT_EQ(session.Enable(false), TWRC_SUCCESS);
        ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
        std::vector<std::uint8_t> dib = mechanism == TWSX_NATIVE
            ? session.NativeImage()
            : session.FileImage(files.filePath("page.bmp").toStdString());
        if (mechanism == TWSX_FILE && dib.size() >= sizeof(BITMAPFILEHEADER))
            dib.erase(dib.begin(), dib.begin() + sizeof(BITMAPFILEHEADER));
        ASSERT_GE(dib.size(), sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER info {};
        std::memcpy(&info, dib.data(), sizeof(info));
        EXPECT_EQ(info.biXPelsPerMeter, 1969);
        EXPECT_EQ(info.biYPelsPerMeter, 1969);
        TW_UINT16 count = 99;
        EXPECT_EQ(session.EndXfer(count), TWRC_SUCCESS);
        EXPECT_EQ(session.Disable(), TWRC_SUCCESS);
    }
    EXPECT_EQ(session.CloseDS(), TWRC_SUCCESS);
    EXPECT_EQ(session.CloseDSM(), TWRC_SUCCESS);
}

class FileTransfer : public ManagerFake {
protected:
    void SetUp() override
    {
        ManagerFake::SetUp();
        ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
        ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
        ASSERT_EQ(session.SetCapability(ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE), TWRC_SUCCESS);
        ASSERT_EQ(session.Enable(false), TWRC_SUCCESS);
        ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    }
    QTemporaryDir files;
    TemporaryFolderSetting tmpdir { files.path().toStdString() };
};

// Without a name from the application the source writes a file of its own
// making in the temporary folder, the same for every page.
TEST_F(FileTransfer, DefaultNameIsAFreshFileOfItsOwnInTheTemporaryFolder)
{
    TW_SETUPFILEXFER setup {};
    ASSERT_EQ(session.ToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup), TWRC_SUCCESS);
    const std::filesystem::path name = setup.FileName;
    EXPECT_EQ(name.parent_path(), std::filesystem::path(files.path().toStdString()));
    EXPECT_EQ(name.extension(), ".bmp");
    EXPECT_EQ(setup.Format, TWFF_BMP);
    ASSERT_TRUE(std::filesystem::is_regular_file(name));
    EXPECT_EQ(std::filesystem::status(name).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    TW_SETUPFILEXFER again {};
    ASSERT_EQ(session.ToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &again), TWRC_SUCCESS);
    EXPECT_STREQ(again.FileName, setup.FileName);
    EXPECT_EQ(session.ToSource(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
    EXPECT_EQ(std::filesystem::file_size(name), 14u + 40 + 1024 + 8 * 3);
}

// A link placed at the name is replaced by the picture, never followed.
TEST_F(FileTransfer, ALinkAtTheNameIsReplacedNotFollowed)
{
    const std::string target = files.filePath("precious.txt").toStdString();
    std::ofstream(target) << "keep me";
    const std::string link = files.filePath("page.bmp").toStdString();
    std::filesystem::create_symlink(target, link);
    const std::vector<std::uint8_t> file = session.FileImage(link);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file[0], 'B');
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

// A file that cannot be written fails the transfer and keeps the page.
TEST_F(FileTransfer, AnUnwritablePlaceFailsAndKeepsThePage)
{
    TW_UINT16 rc = 0;
    EXPECT_TRUE(session.FileImage(files.filePath("no/such/folder/page.bmp").toStdString(), &rc).empty());
    EXPECT_EQ(rc, TWRC_FAILURE);
    EXPECT_EQ(session.SourceCondition(), TWCC_OPERATIONERROR);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->CurrentState(), dsm::DataSource::XferReady);
    EXPECT_EQ(manager.SourceOf(session.app.Id)->PendingPages(), 1u);
    EXPECT_FALSE(session.FileImage(files.filePath("page.bmp").toStdString(), &rc).empty());
    EXPECT_EQ(rc, TWRC_XFERDONE);
    // No half-written file is left beside the one asked for.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files.path().toStdString()),
                  std::filesystem::directory_iterator()),
        1);
}

} // namespace
