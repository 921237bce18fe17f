// A scanning worker gone bad, behind picmerge-cli: the fake worker,
// scripted, beside a copy of the program. For each of its misdeeds the
// program ends within its bound, joins the file and the pages before the
// fault, says what went wrong in plain text, and leaves no file behind.
#include "support/HostileWorker.h"
#include "support/CliRunner.h"
#include "support/JpegFixtures.h"
#include "support/ScriptedWorker.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TBitmap Solid(int width, int height, int grey)
{
    TBitmap bitmap(width, height);
    for (int y = 0; y < height; ++y)
        std::fill_n(bitmap.ScanLine(y), std::size_t(width) * 3, static_cast<std::uint8_t>(grey));
    return bitmap;
}

// What a terminal would act on: every control character but a line's end
// and the tab between a name and its label.
bool HasControls(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
            return true;
        // C1, as UTF-8.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
            return true;
    }
    return false;
}

// Whether the process is gone (a zombie no longer runs).
bool Gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<HostileCase> CliCases()
{
    std::vector<HostileCase> cases;
    for (const HostileCase& c : HostileCases()) {
        if (c.throughCli)
            cases.push_back(c);
    }
    return cases;
}

class CliHostileWorker : public ::testing::TestWithParam<HostileCase> { };

TEST_P(CliHostileWorker, EndsInTimeKeepsThePagesAndSaysWhy)
{
    const HostileCase& c = GetParam();
    const WorkerScript script(c.script);
    TempFolder folder;
    TempFolder spool;
    std::string prefix = script.Environment() + "TMPDIR=" + Quoted(spool.Path()) + " ";
    if (!c.defaultBounds)
        prefix += "PICMERGE_SCAN_STALL_SECONDS=2 PICMERGE_SCAN_REQUEST_SECONDS=2 ";
    if (c.descriptorLimit)
        prefix = "ulimit -S -n " + std::to_string(c.descriptorLimit) + "; " + prefix;
    const Bytes cover = MakeJpeg(40, 30, Stored::YCbCr, Quarters);
    WriteBytes(folder.Path("cover.jpg"), cover);
    std::vector<std::string> args;
    switch (c.when) {
    case When::Searching:
        args = { "--list-devices" };
        break;
    case When::Opening:
        args = { "-o", folder.Path("out.jpg"), folder.Path("cover.jpg"), "--scan" };
        break;
    case When::Scanning:
        args = { "-o", folder.Path("out.jpg"), folder.Path("cover.jpg"), "--scan", "--source", "feeder" };
        break;
    }

    const auto started = std::chrono::steady_clock::now();
    const Outcome o = RunCli(folder, args, "/dev/null", prefix, FakeWorkerCli());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.boundSeconds)) << o.err;
    EXPECT_FALSE(HasControls(o.out)) << o.out;
    EXPECT_FALSE(HasControls(o.err)) << o.err;

    if (c.when == When::Searching && c.reason.empty()) {
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, c.listed);
    } else if (c.when == When::Searching) {
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, "picmerge-cli: cannot look for scanners: " + c.reason + "\n");
    } else if (c.when == When::Opening) {
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, "picmerge-cli: fake:0: " + c.reason + "\n");
        EXPECT_EQ(folder.Names(), std::vector<std::string> { "cover.jpg" }) << "nothing written";
    } else {
        EXPECT_EQ(o.code, c.reason.empty() ? 0 : 1) << o.err;
        if (!c.reason.empty()) {
            EXPECT_NE(o.err.find("the scanner failed: " + c.reason + "; "), std::string::npos) << o.err;
        }
        std::vector<TBitmap> expected { BitmapOf(ReferenceDecoding(cover, false)) };
        for (int page = 1; page <= c.pages; ++page)
            expected.push_back(Solid(16, 8, FakePagePixel(page)));
        EXPECT_TRUE(ReadBytes(folder.Path("out.jpg")) == ReferenceJoin(expected))
            << "the file and the pages kept";
        EXPECT_EQ(folder.Names().size(), 2u) << "no temporary";
    }
    EXPECT_TRUE(spool.Names().empty()) << "a spool file left";
    for (pid_t pid : script.Processes()) {
        if (script.Count("holder " + std::to_string(pid)) == 0) {
            EXPECT_TRUE(Gone(pid)) << "worker " << pid << " left";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Misdeeds, CliHostileWorker, ::testing::ValuesIn(CliCases()),
    [](const ::testing::TestParamInfo<HostileCase>& test) { return std::string(test.param.name); });

// What picmerge-cli promises about a scan, against a worker that says
// exactly what the test needs: how far a page is (on a terminal), a
// password question nobody can answer, a source the device lacks.
struct ScriptedScan {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    // Standard error as a terminal, where how far the batch is shows.
    bool terminal = false;
    int code = 0;
    // All of standard error.
    std::string err;
    int pages = 0;
    // Log lines of the fake worker, each expected once.
    std::vector<std::string> logged;
};

void PrintTo(const ScriptedScan& c, std::ostream* os)
{
    *os << c.name;
}

std::string Line(const std::string& text)
{
    return "\r\033[K" + text;
}

class CliScriptedScan : public ::testing::TestWithParam<ScriptedScan> { };

TEST_P(CliScriptedScan, DoesWhatItPromises)
{
    const ScriptedScan& c = GetParam();
    const WorkerScript script(c.script);
    TempFolder folder;
    std::string prefix
        = script.Environment() + "PICMERGE_SCAN_STALL_SECONDS=2 PICMERGE_SCAN_REQUEST_SECONDS=2 ";
    if (c.terminal) {
        prefix += "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD="
            + Quoted(STDERR_IS_A_TERMINAL) + " ";
    }
    std::vector<std::string> args { "-o", folder.Path("out.jpg"), "--scan" };
    args.insert(args.end(), c.args.begin(), c.args.end());

    const auto started = std::chrono::steady_clock::now();
    const Outcome o = RunCli(folder, args, "/dev/null", prefix, FakeWorkerCli());
    // The fake worker waits 30 s for what it is not sent.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << o.err;
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.err, c.err);
    for (const std::string& line : c.logged)
        EXPECT_EQ(script.Count(line), 1u) << line;
    if (c.pages > 0) {
        std::vector<TBitmap> expected;
        for (int page = 1; page <= c.pages; ++page)
            expected.push_back(Solid(16, 8, FakePagePixel(page)));
        EXPECT_TRUE(ReadBytes(folder.Path("out.jpg")) == ReferenceJoin(expected)) << "the pages scanned";
    } else {
        EXPECT_TRUE(folder.Names().empty()) << "a file written";
        EXPECT_EQ(script.Count("scan"), 0u) << "scanned all the same";
    }
}

std::vector<ScriptedScan> ScriptedScans()
{
    std::string flowing = "on scan\n";
    for (int kib = 100; kib <= 400; kib += 100)
        flowing += "progress 1 -1 " + std::to_string(kib * 1024) + "\nsleep 700\n";
    return {
        { "ProgressOfAPage", "on scan\nprogress 3 450 123456\nsleep 1000\npage\nend\n", {}, true, 0,
            Line("scanning page 3: 45%") + Line("scanned 1 page\n"), 1, {} },
        // Bytes that keep coming for longer than the stall bound (2 s) are
        // no stall.
        { "ProgressOfAPageOfUnknownLength", flowing + "page\nend\n", {}, true, 0,
            Line("scanning page 1: 100 KiB") + Line("scanning page 1: 200 KiB")
                + Line("scanning page 1: 300 KiB") + Line("scanning page 1: 400 KiB")
                + Line("scanned 1 page\n"),
            1, {} },
        // Refused at once; kept, it would hold the scan for ever.
        { "QuestionNobodyCanAnswer", "on scan\nask net:localhost:fake\nwait answer\npage\nend\n", {}, false,
            0, "", 1, { "answer refused" } },
        { "FlatbedOfADeviceWithOnlyAFeeder", "sources ADF\n", { "--source", "flatbed" }, false, 1,
            "picmerge-cli: fake:0 has no flatbed (its sources: ADF)\n", 0, { "open fake:0" } },
    };
}

INSTANTIATE_TEST_SUITE_P(Scans, CliScriptedScan, ::testing::ValuesIn(ScriptedScans()),
    [](const ::testing::TestParamInfo<ScriptedScan>& test) { return std::string(test.param.name); });

} // namespace
