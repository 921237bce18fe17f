// Scanning from the command line, as a script does it: SANE's test device
// against scanimage's own pages, and a device that fails midway.

#include "CliRunner.h"
#include "FaultBackend.h"
#include "JpegFixtures.h"
#include "TestDevice.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TBitmap BitmapOf(const RgbImage& image)
{
    TBitmap bitmap(image.width, image.height);
    for (int y = 0; y < image.height; ++y)
        std::copy_n(&image.rgb[std::size_t(y) * image.width * 3], std::size_t(image.width) * 3, bitmap.ScanLine(y));
    return bitmap;
}

TBitmap Solid(int width, int height, std::uint8_t grey)
{
    TBitmap bitmap(width, height);
    for (int y = 0; y < height; ++y)
        std::fill_n(bitmap.ScanLine(y), std::size_t(width) * 3, grey);
    return bitmap;
}

struct ModeCase {
    const char* name;
    std::vector<std::string> cli; // after --scan
    std::vector<std::string> scanimage;
    std::size_t pages;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliScan : public ::testing::TestWithParam<ModeCase> { };

// The pages are scanimage's, pixel for pixel, joined where --scan stands
// among the files: a stripe of a mode's conversion (blue first, a set bit
// black) gone wrong shows as other bytes.
TEST_P(CliScan, JoinsScanimagesPagesWhereScanStands)
{
    const ModeCase& c = GetParam();
    SaneTestFolder();
    ConfigureTestDevice({});
    // The whole area, as the command line scans it.
    std::vector<std::string> oracle { "-l", "0", "-t", "0", "-x", "200", "-y", "200" };
    oracle.insert(oracle.end(), c.scanimage.begin(), c.scanimage.end());
    const std::vector<RgbImage> pages = ScanimageBatch(oracle);
    ASSERT_EQ(pages.size(), c.pages) << "scanimage's pages";

    TempFolder folder;
    const Bytes cover = MakeJpeg(40, 30, Stored::YCbCr, Quarters);
    const Bytes back = MakeJpeg(33, 17, Stored::Grey, GreyQuarters);
    WriteBytes(folder.Path("cover.jpg"), cover);
    WriteBytes(folder.Path("back.jpg"), back);
    std::vector<std::string> args { "-o", folder.Path("book.jpg"), folder.Path("cover.jpg"), "--scan", "--device",
        "test:0" };
    args.insert(args.end(), c.cli.begin(), c.cli.end());
    args.push_back(folder.Path("back.jpg"));
    const Outcome o = RunCli(folder, args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "") << "no progress when standard error is no terminal";

    std::vector<TBitmap> expected { ::BitmapOf(ReferenceDecoding(cover, false)) };
    for (const RgbImage& page : pages)
        expected.push_back(BitmapOf(page));
    expected.push_back(::BitmapOf(ReferenceDecoding(back, false)));
    EXPECT_TRUE(ReadBytes(folder.Path("book.jpg")) == ReferenceJoin(expected));
}

INSTANTIATE_TEST_SUITE_P(Modes, CliScan,
    ::testing::Values(
        ModeCase { "ColourFeeder", { "--source", "feeder", "--mode", "colour", "--resolution", "25" },
            { "--source", "Automatic Document Feeder", "--mode", "Color", "--resolution", "25" }, 10 },
        ModeCase { "GreyFlatbed", { "--source=flatbed", "--mode=grey", "--resolution=30" },
            { "--source", "Flatbed", "--mode", "Gray", "--depth", "8", "--resolution", "30", "--batch-count=1" }, 1 },
        ModeCase { "LineartFlatbed", { "--mode", "lineart", "--resolution", "40" },
            { "--mode", "Gray", "--depth", "1", "--resolution", "40", "--batch-count=1" }, 1 }),
    [](const auto& param) { return std::string(param.param.name); });

TEST(CliScanDevices, AreListedOnePerLine)
{
    SaneTestFolder();
    TestDeviceSetup two;
    two.devices = 2;
    ConfigureTestDevice(two);
    TempFolder folder;
    const Outcome o = RunCli(folder, { "--list-devices" });
    ConfigureTestDevice({});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out.rfind("test:0\t", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("\ntest:1\t"), std::string::npos) << o.out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2) << o.out;
}

struct FaultCase {
    const char* name;
    std::string conf; // pmfault.conf beyond its three-page feeder
    std::vector<std::string> extra;
    int code;
    std::vector<int> pagesKept; // none: nothing written
    std::string said;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliScanFault : public ::testing::TestWithParam<FaultCase> { };

// A device that fails: the pages before the fault are joined and written,
// and the status says so unless --keep-partial; nothing that could not be
// scanned at all is written.
TEST_P(CliScanFault, KeepsThePagesBeforeIt)
{
    const FaultCase& c = GetParam();
    UseFaultBackendLibrary();
    const FaultBackend backend("pages 3\nwidth 16\nlines 8\n" + c.conf);
    TempFolder folder;
    std::vector<std::string> args { "--scan", "--source", "feeder" };
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (std::find(args.begin(), args.end(), "-o") == args.end())
        args.insert(args.end(), { "-o", folder.Path("out.jpg") });
    const Outcome o = RunCli(folder, args, "/dev/null", "SANE_CONFIG_DIR=" + Quoted(backend.ConfigDir()) + " ");
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    if (c.pagesKept.empty()) {
        EXPECT_TRUE(folder.Names().empty()) << "nothing written, no temporary";
        return;
    }
    std::vector<TBitmap> expected;
    for (int page : c.pagesKept)
        expected.push_back(Solid(16, 8, FaultPagePixel(page)));
    EXPECT_TRUE(ReadBytes(folder.Path("out.jpg")) == ReferenceJoin(expected));
    EXPECT_EQ(folder.Names().size(), 1u) << "no temporary";
}

INSTANTIATE_TEST_SUITE_P(Faults, CliScanFault,
    ::testing::Values(
        FaultCase { "WholeStack", "", {}, 0, { 1, 2, 3 }, "" },
        FaultCase { "WorkerAbortsOnPage3", "fault read abort 3\n", {}, 1, { 1, 2 },
            "picmerge-cli: the scanner failed: " },
        FaultCase { "KeepPartial", "fault read abort 3\n", { "--keep-partial" }, 0, { 1, 2 },
            "picmerge-cli: warning: the scanner failed: " },
        FaultCase { "JamAtPage2", "fault start status JAMMED 2\n", {}, 1, { 1 }, "(1 page) is joined" },
        FaultCase { "EmptyFeeder", "pages 0\n", { "--keep-partial" }, 1, {}, "picmerge-cli: the scanner failed: " },
        FaultCase { "NoFeeder", "", { "--device", "nothing:0" }, 1, {}, "picmerge-cli: nothing:0: " },
        FaultCase { "NoColour", "", { "--mode", "colour" }, 1, {},
            "picmerge-cli: pmfault:0 offers no colour mode (its modes: grey" },
        // Found before the scan starts, or the stack would be scanned for nothing.
        FaultCase { "OutputCannotBeWritten", "fault start abort 1\n", { "-o", "/nonexistent/out.jpg" }, 1, {},
            "Cannot create file" }),
    [](const auto& param) { return std::string(param.param.name); });

// On a terminal, how far the batch is shows on standard error, and how many
// pages it gave.
TEST(CliScanProgress, ShowsOnATerminal)
{
    UseFaultBackendLibrary();
    const FaultBackend backend("pages 2\nwidth 16\nlines 8\ndelay 40\n");
    TempFolder folder;
    const std::string prefix = "SANE_CONFIG_DIR=" + Quoted(backend.ConfigDir())
        + " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD=" + Quoted(STDERR_IS_A_TERMINAL)
        + " ";
    const Outcome o = RunCli(folder, { "-o", folder.Path("out.jpg"), "--scan", "--source", "feeder" }, "/dev/null", prefix);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.err.find("\r\033[Kscanning page 1: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\r\033[Kscanning page 2: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("scanned 2 pages\n"), std::string::npos) << o.err;
}

} // namespace
