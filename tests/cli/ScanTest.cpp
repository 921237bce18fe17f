// Scanning from the command line, as a script does it: SANE's test device
// against scanimage's own pages, and a device that fails midway.

#include "support/CliRunner.h"
#include "support/FaultBackend.h"
#include "support/JpegFixtures.h"
#include "support/TestDevice.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A picture libjpeg decoded, each pixel 0x00BBGGRR, as red, green, blue.
RgbImage RgbOf(const ReferencePicture& picture)
{
    RgbImage image { picture.width, picture.height, {} };
    for (TColor c : picture.pixels)
        image.rgb.insert(image.rgb.end(),
            { std::uint8_t(c & 0xFF), std::uint8_t((c >> 8) & 0xFF), std::uint8_t((c >> 16) & 0xFF) });
    return image;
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
// among the files: the file is the very bytes libjpeg makes of scanimage's
// pages between the files as the program decodes them, so a mode's
// conversion gone wrong (red and blue exchanged, a set bit taken for white)
// shows as other bytes.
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

    std::vector<RgbImage> pictures { RgbOf(ReferenceDecoding(cover, false)) };
    pictures.insert(pictures.end(), pages.begin(), pages.end());
    pictures.push_back(RgbOf(ReferenceDecoding(back, false)));
    const RgbImage expected = Stacked(pictures);
    const Bytes written = ReadBytes(folder.Path("book.jpg"));
    EXPECT_TRUE(written == LibjpegEncode(expected, 90)) << WithinJpegLoss(LibjpegDecode(written), expected).message();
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

struct PageSizeCase {
    const char* name;
    double area; // the device's largest area, in millimetres each way
    std::string size;
    std::vector<std::string> scanimage; // the area as scanimage is told it; none: refused
    std::string said;
};

void PrintTo(const PageSizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliScanPageSize : public ::testing::TestWithParam<PageSizeCase> { };

// --page-size scans the page from the area's top left corner, where the
// area holds it, as the source's dialog offers it; where it does not, it
// fails before anything is scanned. Nothing is remembered: the folder (the
// home folder too) holds the output alone afterwards.
TEST_P(CliScanPageSize, ScansThePageWhereTheAreaHoldsIt)
{
    const PageSizeCase& c = GetParam();
    SaneTestFolder();
    TestDeviceSetup setup;
    setup.mode = "Color";
    setup.geometryMax = c.area;
    ConfigureTestDevice(setup);
    TempFolder folder;
    const std::string home = folder.Path("home");
    std::filesystem::create_directory(home);
    const Outcome o = RunCli(folder,
        { "-o", folder.Path("page.jpg"), "--scan", "--device", "test:0", "--page-size", c.size, "--resolution", "25" },
        "/dev/null", "HOME=" + Quoted(home) + " XDG_CONFIG_HOME= ");
    EXPECT_TRUE(std::filesystem::is_empty(home)) << "nothing remembered";
    if (c.scanimage.empty()) {
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, "picmerge-cli: " + c.said + "\n");
        EXPECT_EQ(folder.Names(), std::vector<std::string> { "home" }) << "nothing written";
        return;
    }
    ASSERT_EQ(o.code, 0) << o.err;
    std::vector<std::string> oracle { "-l", "0", "-t", "0", "--resolution", "25" };
    oracle.insert(oracle.end(), c.scanimage.begin(), c.scanimage.end());
    const RgbImage expected = ScanimageOracle(oracle);
    ASSERT_GT(expected.width, 0);
    const Bytes written = ReadBytes(folder.Path("page.jpg"));
    EXPECT_TRUE(written == LibjpegEncode(expected, 90)) << WithinJpegLoss(LibjpegDecode(written), expected).message();
    ConfigureTestDevice({});
}

INSTANTIATE_TEST_SUITE_P(Sizes, CliScanPageSize,
    ::testing::Values(PageSizeCase { "A4", 300, "a4", { "-x", "210", "-y", "297" }, "" },
        PageSizeCase { "Letter", 300, "letter", { "-x", "215.9", "-y", "279.4" }, "" },
        PageSizeCase { "Whole", 300, "whole", { "-x", "300", "-y", "300" }, "" },
        // A4 is 297 mm tall; a millimetre under still holds it.
        PageSizeCase { "A4AMillimetreShort", 296.2, "a4", { "-x", "210", "-y", "296.2" }, "" },
        PageSizeCase { "A4TooLarge", 280, "a4", {},
            "test:0 has no room for a4 (its scan area is 280 x 280 mm; page sizes it holds: letter, whole)" },
        PageSizeCase { "LetterTooLarge", 200, "letter", {},
            "test:0 has no room for letter (its scan area is 200 x 200 mm; page sizes it holds: whole)" }),
    [](const auto& param) { return std::string(param.param.name); });

// A page size the command line does not know, or one without --scan, is
// wrong usage.
TEST(CliScanPageSizeUsage, IsRefusedBeforeAnything)
{
    TempFolder folder;
    const Outcome unknown = RunCli(folder, { "-o", folder.Path("out.jpg"), "--scan", "--page-size", "b5" });
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("the page size must be a4, letter or whole, not 'b5'"), std::string::npos)
        << unknown.err;
    const Outcome alone = RunCli(folder, { "-o", folder.Path("out.jpg"), "--page-size=a4", "in.jpg" });
    EXPECT_EQ(alone.code, 2);
    EXPECT_NE(alone.err.find("scanning options need --scan"), std::string::npos) << alone.err;
    EXPECT_TRUE(folder.Names().empty());
}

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
