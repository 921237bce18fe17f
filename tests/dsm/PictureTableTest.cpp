// One table of the test device's coloured pictures, scanned through every
// road a page takes: the scanning worker's pages, the window's native, file
// and memory transfers joined and saved, the command line, and a network
// scanner. Each is compared with what SANE's own programs make of the same
// device (scanimage's pages, or its frames read straight from libsane where
// scanimage writes nothing), our JPEG files decoded by libjpeg itself.
#include "support/CliRunner.h"
#include "support/Saned.h"
#include "support/TestDevice.h"
#include "support/WindowDriver.h"

#include "scanner/UlvoTwain.h"

#include "dsm/PageDib.h"
#include "scanworker/WorkerClient.h"

#include "platform/WinBitmap.h"

#include <QTest>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct PictureRow {
    std::string name;
    std::string mode; // the device's: "Color" or "Gray"
    int depth = 8;
    bool feeder = false;
    bool threePass = false;
    std::string order = "RGB";
    bool handScanner = false;
    // Odd resolutions make lines of a width that is no multiple of 8.
    double resolution = 25;
    // The whole scan area, in millimetres each way.
    double area = 60;
    // What --mode names this setting, where the command line has a name
    // for it (it sets 8 bits with colour and grey); otherwise the device
    // keeps its own.
    std::string cliMode;

    bool BlackAndWhite() const { return mode == "Gray" && depth == 1; }
    bool Colour() const { return mode == "Color"; }
    int Pages() const { return feeder ? 10 : 1; }
    // scanimage writes no colour picture at depth 1, and stops at three-pass
    // frames of any depth but 8.
    bool ScanimageServes() const { return !(Colour() && depth == 1) && !(threePass && depth != 8); }
    std::string Source() const { return feeder ? "Automatic Document Feeder" : "Flatbed"; }
    TestDeviceSetup Setup() const
    {
        TestDeviceSetup s;
        s.mode = mode;
        s.depth = depth;
        s.threePass = threePass;
        s.threePassOrder = order;
        s.handScanner = handScanner;
        s.resolution = resolution;
        s.picture = "Color pattern";
        s.geometryMax = s.brX = s.brY = area;
        return s;
    }
};

void PrintTo(const PictureRow& row, std::ostream* os)
{
    *os << row.name;
}

std::vector<PictureRow> PictureRows()
{
    auto row = [](std::string name, std::string mode, int depth, std::string cliMode = {}) {
        PictureRow r;
        r.name = std::move(name);
        r.mode = std::move(mode);
        r.depth = depth;
        r.cliMode = std::move(cliMode);
        return r;
    };
    std::vector<PictureRow> rows;
    rows.push_back(row("Colour8Flatbed", "Color", 8, "colour"));
    rows.push_back(row("Colour8Feeder", "Color", 8, "colour"));
    rows.back().feeder = true;
    rows.push_back(row("Colour16Flatbed", "Color", 16));
    rows.back().resolution = 31;
    rows.push_back(row("Colour16Feeder", "Color", 16));
    rows.back().feeder = true;
    // 1-bit colour lines whose last byte of each channel is part full.
    rows.push_back(row("Colour1Flatbed", "Color", 1));
    rows.back().resolution = 33;
    rows.push_back(row("Colour1Feeder", "Color", 1));
    rows.back().feeder = true;
    // 29 pixels: three bytes of each channel and five pixels more.
    rows.push_back(row("Colour1Narrow", "Color", 1));
    rows.back().area = 30;
    rows.push_back(row("Grey8Flatbed", "Gray", 8, "grey"));
    rows.push_back(row("Grey16Feeder", "Gray", 16));
    rows.back().feeder = true;
    rows.push_back(row("LineArtFlatbed", "Gray", 1, "lineart"));
    rows.back().resolution = 33;
    rows.push_back(row("LineArtFeeder", "Gray", 1, "lineart"));
    rows.back().feeder = true;
    for (const auto& [order, depth] : std::vector<std::pair<std::string, int>> { { "RGB", 8 }, { "BGR", 16 },
             { "GBR", 1 } }) {
        rows.push_back(row("ThreePass" + order + std::to_string(depth), "Color", depth, depth == 8 ? "colour" : ""));
        rows.back().threePass = true;
        rows.back().order = order;
        rows.back().resolution = 27;
    }
    // Hand-scanners say nothing of the height before the page ends.
    rows.push_back(row("HandScannerColour8", "Color", 8, "colour"));
    rows.back().handScanner = true;
    rows.back().resolution = 29;
    rows.push_back(row("HandScannerLineArt", "Gray", 1, "lineart"));
    rows.back().handScanner = true;
    return rows;
}

std::string RowName(const ::testing::TestParamInfo<PictureRow>& info)
{
    return info.param.name;
}

// One page of the row, as SANE's own programs make it.
RgbImage Reference(const PictureRow& row)
{
    ConfigureTestDevice(row.Setup());
    if (row.ScanimageServes())
        return ScanimageOracle({ "--source", row.Source() });
    static std::map<std::string, RgbImage> made;
    if (auto it = made.find(row.name); it != made.end())
        return it->second;
    RgbImage picture = FramesToRgb(ReadSaneFrames("test:0", { "source=" + row.Source() }));
    if (picture.width > 0)
        made[row.name] = picture;
    return picture;
}

// What every page of the row joins to.
RgbImage JoinedReference(const PictureRow& row)
{
    return Stacked(std::vector<RgbImage>(static_cast<std::size_t>(row.Pages()), Reference(row)));
}

// The row's picture can show each fault it may meet: its red and blue
// differ, it is not the same upside down or mirrored, its black and white
// are not interchangeable — each beyond what JPEG's loss forgives.
TEST(PictureTableFixtures, ShowEveryFault)
{
    SaneTestFolder();
    for (const PictureRow& row : PictureRows()) {
        SCOPED_TRACE(row.name);
        const RgbImage reference = Reference(row);
        ASSERT_GT(reference.width, 0);
        EXPECT_FALSE(WithinJpegLoss(UpsideDown(reference), reference)) << "upside down";
        EXPECT_FALSE(WithinJpegLoss(Mirrored(reference), reference)) << "mirrored";
        EXPECT_FALSE(WithinJpegLoss(Inverted(reference), reference)) << "inverted";
        if (row.Colour()) {
            EXPECT_FALSE(WithinJpegLoss(RedAndBlueExchanged(reference), reference)) << "red and blue exchanged";
        }
    }
}

// ---- The scanning worker's pages ---------------------------------------------

// A page's picture as its DIB describes it: colour tables for 1 and 8
// bits, blue first for 24.
RgbImage PageToRgb(const dsm::Page& page)
{
    const std::vector<std::uint8_t> header = dsm::DibHeader(page);
    BITMAPINFOHEADER info {};
    std::memcpy(&info, header.data(), sizeof info);
    const std::uint8_t* table = header.data() + info.biSize;
    const int bits = info.biBitCount;
    RgbImage image { page.width, page.height, std::vector<std::uint8_t>(std::size_t(page.width) * page.height * 3) };
    std::vector<std::uint8_t> row(page.RowBytes());
    for (int y = 0; y < page.height; ++y) {
        if (!page.ReadRow(y, row.data()))
            return {};
        for (int x = 0; x < page.width; ++x) {
            std::uint8_t* out = image.At(x, y);
            const std::uint8_t* bgr = row.data() + 3 * x;
            if (bits <= 8) {
                const int index = bits == 1 ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x];
                bgr = table + 4 * index;
            }
            out[0] = bgr[2];
            out[1] = bgr[1];
            out[2] = bgr[0];
        }
    }
    return image;
}

class WorkerPages : public ::testing::TestWithParam<PictureRow> { };

// The worker scans with the device's own settings; its pages are the
// reference exactly, sample for sample.
TEST_P(WorkerPages, AreTheReference)
{
    const PictureRow& row = GetParam();
    const RgbImage reference = Reference(row);
    ASSERT_GT(reference.width, 0);
    QTemporaryDir spool;
    std::unique_ptr<dsm::WorkerLauncher> launcher = dsm::ExecutableLauncher(spool.path().toStdString());
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    dsm::WorkerClient worker(*launcher, [&](std::optional<std::uint32_t> end) {
        const std::lock_guard held(lock);
        ended = ended || end.has_value();
        changed.notify_all();
    });
    worker.Start(dsm::ScanRequest { row.feeder, std::nullopt }, 1);
    {
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(60), [&] { return ended; }))
            << "waited 60 s for the worker's batch to end";
    }
    std::optional<dsm::BatchResult> batch = worker.Take(1);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->error, std::nullopt);
    ASSERT_EQ(batch->pages.size(), static_cast<std::size_t>(row.Pages()));
    for (const dsm::Page& page : batch->pages) {
        const RgbImage got = PageToRgb(page);
        EXPECT_EQ(got.width, reference.width);
        EXPECT_EQ(got.height, reference.height);
        EXPECT_TRUE(got == reference) << "page " << &page - batch->pages.data() + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerPages, ::testing::ValuesIn(PictureRows()), RowName);

// ---- The window's transfers --------------------------------------------------

struct WindowCase {
    PictureRow row;
    TtransferType mechanism;
};

void PrintTo(const WindowCase& c, std::ostream* os)
{
    *os << c.row.name << " " << int(c.mechanism);
}

std::vector<WindowCase> WindowCases()
{
    std::vector<WindowCase> cases;
    for (const PictureRow& row : PictureRows())
        for (TtransferType mechanism : { doNativeTransfer, doFileTransfer, doMemTransfer })
            cases.push_back({ row, mechanism });
    return cases;
}

class WindowTransfer : public WindowDriver, public ::testing::WithParamInterface<WindowCase> {
protected:
    WindowTransfer()
    {
        setenv("SANE_CONFIG_DIR", SaneTestFolder().c_str(), 1);
        form->resize(form->sizeHint());
        form->show();
    }
};

// The window scans without the dialog (the device's own settings) by each
// transfer, joins what came and saves it: the file, decoded by libjpeg, is
// every page of the reference within JPEG's loss.
TEST_P(WindowTransfer, SavesTheReferenceJoined)
{
    const WindowCase& c = GetParam();
    const RgbImage expected = JoinedReference(c.row);
    ASSERT_GT(expected.width, 0);
    TUlvoTwain& scanner = *form->UlvoTwain1;
    scanner.TransferType = c.mechanism;
    scanner.AutoFeed = c.row.feeder;
    const std::string working = folder.Path("page.bmp");
    scanner.OnFileNameNeeded = [&working](TComponent*, std::string& name) { name = working; };
    scanner.Acquire(false);
    const int pages = c.row.Pages();
    ASSERT_TRUE(QTest::qWaitFor([&] { return PictureCount == pages && !scanner.SessionOpen(); }, 60000))
        << "waited 60 s for " << pages << " pictures and the session's end; " << PictureCount << " came";
    saveAnswers.push_back(folder.Path("joined.jpg"));
    Click(form->Button2);
    const RgbImage saved = LibjpegDecode(ReadBytes(folder.Path("joined.jpg")));
    EXPECT_TRUE(WithinJpegLoss(saved, expected, c.row.BlackAndWhite()));
    EXPECT_TRUE(boxes.texts.empty());
}

std::string WindowCaseName(const ::testing::TestParamInfo<WindowCase>& info)
{
    static const char* const mechanisms[] = { "Native", "File", "Memory" };
    return info.param.row.name + mechanisms[info.param.mechanism];
}

INSTANTIATE_TEST_SUITE_P(Table, WindowTransfer, ::testing::ValuesIn(WindowCases()), WindowCaseName);

// ---- The command line --------------------------------------------------------

// What the command line writes scanning the row's pages from `device`
// (with SANE's configuration `prefix` sets), decoded by libjpeg; it names
// the row's source, and its mode and resolution where it has names for
// them.
::testing::AssertionResult WritesTheReferenceJoined(
    const PictureRow& row, const std::string& device, const std::string& prefix = "")
{
    const RgbImage expected = JoinedReference(row);
    if (expected.width <= 0)
        return ::testing::AssertionFailure() << "no reference picture";
    TempFolder folder;
    std::vector<std::string> args { "-o", folder.Path("joined.jpg"), "--scan", "--device", device, "--source",
        row.feeder ? "feeder" : "flatbed" };
    if (!row.cliMode.empty())
        args.insert(args.end(),
            { "--mode", row.cliMode, "--resolution", std::to_string(static_cast<int>(row.resolution)) });
    const Outcome o = RunCli(folder, args, "/dev/null", prefix);
    if (o.code != 0)
        return ::testing::AssertionFailure() << "picmerge-cli ended with " << o.code << ": " << o.err;
    return WithinJpegLoss(LibjpegDecode(ReadBytes(folder.Path("joined.jpg"))), expected, row.BlackAndWhite());
}

class CommandLine : public ::testing::TestWithParam<PictureRow> { };

TEST_P(CommandLine, WritesTheReferenceJoined)
{
    EXPECT_TRUE(WritesTheReferenceJoined(GetParam(), "test:0"));
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(PictureRows()), RowName);

// ---- A network scanner -------------------------------------------------------

// The same pictures through saned and SANE's net driver, from the command
// line: the server's device set as the row says, the reference made here.
// Not three-pass devices: the net driver labels each of their frames with
// the next one's colour and loses the last (scanimage's picture over the
// network differs from its picture of the same device too).
TEST(NetworkPictures, AreTheReferenceJoined)
{
    SaneTestFolder();
    Saned saned;
    START_SANED_OR_SKIP(saned);
    for (const PictureRow& row : PictureRows()) {
        if (row.threePass)
            continue;
        SCOPED_TRACE(row.name);
        saned.WriteTestConf(TestConf(row.Setup()));
        EXPECT_TRUE(WritesTheReferenceJoined(
            row, Saned::DeviceName(), "SANE_CONFIG_DIR=" + Quoted(saned.ClientConfigDir()) + " "));
    }
}

} // namespace
