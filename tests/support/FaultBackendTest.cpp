/*
 * Tests the backend that fails on purpose from two sides: through scanimage, run as a child
 * process whose ending, output and processor time are judged, and through libsane called directly
 * in this process. A scanning test first builds a FaultBackend from its configuration text, then
 * points SANE_CONFIG_DIR at that folder, and only then lets SANE start, because the configuration
 * is read at sane_init. The library's folder is put in the search path by the suite's set-up
 * before that. The table near the end pairs a fault with the ending scanimage must come to, and
 * one parameterised test runs each row.
 */
#include "support/ChildProcess.h"
#include "support/FaultBackend.h"

#include <gtest/gtest.h>
#include <sane/sane.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// A PNM picture as scanimage writes it.
struct Pnm {
    std::string kind;
    int width = 0;
    int height = 0;
    // What follows the header, not checked against width and height, so a test that compares the
    // whole string also notices missing or surplus bytes.
    std::string samples;
};

// Reads the header with formatted extraction and takes the rest as raw bytes. Empty input gives
// nullopt, so a page file that was not written fails here. "P5\n# note\n7 5\n255\n" and 35 bytes
// give kind P5, width 7, height 5 and 35 samples.
std::optional<Pnm> ParsePnm(const std::string& data)
{
    std::istringstream in(data);
    Pnm pnm;
    int maxval = 0;
    in >> pnm.kind;
    // scanimage puts one comment line after the kind.
    in >> std::ws;
    // Any number of comment lines is accepted, none included. White space is skipped before each
    // peek, which must see the first character of the next line and not the newline before it.
    while (in.peek() == '#') {
        std::string comment;
        std::getline(in, comment);
        in >> std::ws;
    }
    // get() takes exactly one newline. Skipping white space here instead could swallow samples
    // whose value happens to be that of a blank or a newline.
    if (!(in >> pnm.width >> pnm.height >> maxval) || in.get() != '\n')
        return std::nullopt;
    pnm.samples.assign(std::istreambuf_iterator<char>(in), {});
    return pnm;
}

// A file that cannot be opened gives an empty string and no error; callers notice by comparing the
// contents or through ParsePnm.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// SANE in this process for one test, ended whatever the test's outcome so
// that the next one starts afresh.
struct SaneInProcess {
    // Filled in by sane_open through its address. Still null when an assertion fails before that,
    // and then just sane_exit is called.
    SANE_Handle handle = nullptr;
    // Tests declare this object after the FaultBackend and the ScopedEnvironment, so it is
    // destroyed first and SANE ends while the folder and the variable still exist.
    ~SaneInProcess()
    {
        // The order counts: cancelling ends a scan that a failed assertion left running, and the
        // handle has to be closed before sane_exit, which makes it invalid.
        if (handle) {
            sane_cancel(handle);
            sane_close(handle);
        }
        sane_exit();
    }
};

class FaultBackendTest : public ::testing::Test {
protected:
    // Called again for the parameterised suite, which inherits it; the second call leaves the path
    // as it is.
    static void SetUpTestSuite() { UseFaultBackendLibrary(); }

    // The arguments come by value, so putting the program's name in front changes this copy and
    // not the shared kList or kScan. boundSeconds is how long the child may run before the result
    // says timedOut.
    ChildRun Scanimage(const FaultBackend& backend, std::vector<std::string> arguments, double boundSeconds,
        bool ignoreSigpipe = false)
    {
        arguments.insert(arguments.begin(), "scanimage");
        ChildOptions options;
        options.environment = { "SANE_CONFIG_DIR=" + backend.ConfigDir() };
        options.ignoreSigpipe = ignoreSigpipe;
        return RunChild(arguments, boundSeconds, options);
    }
};

TEST_F(FaultBackendTest, LibraryFolderComesFirstInTheSearchPathOnce)
{
    const std::string path = std::getenv("LD_LIBRARY_PATH");
    // With a start of 0, rfind can match at the very beginning or not at all, so this asks whether
    // the path starts with the folder.
    EXPECT_EQ(path.rfind(FaultBackendFolder(), 0), 0u) << path;
    UseFaultBackendLibrary();
    EXPECT_EQ(std::getenv("LD_LIBRARY_PATH"), path);
    EXPECT_TRUE(std::filesystem::exists(std::string(FaultBackendFolder()) + "/libsane-pmfault.so.1"));
}

TEST_F(FaultBackendTest, ScanimageListsTheDevice)
{
    FaultBackend backend;
    const ChildRun run = Scanimage(backend, { "-L" }, 15);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    EXPECT_NE(
        run.out.find("device `pmfault:0' is a picmerge fault device flatbed scanner"), std::string::npos)
        << run.out;
}

TEST_F(FaultBackendTest, FolderGoesWithTheObject)
{
    // A copy of the path, as ConfigDir() refers to a member that is gone once the inner scope
    // ends.
    std::string dir;
    {
        FaultBackend backend("pages 2\n");
        dir = backend.ConfigDir();
        EXPECT_EQ(ReadAll(dir + "/dll.conf"), "pmfault\n");
        EXPECT_EQ(ReadAll(dir + "/pmfault.conf"), "pages 2\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(FaultBackendTest, FlatbedGivesOnePageOfTheConfiguredSize)
{
    FaultBackend backend("width 7\nlines 5\n");
    const ChildRun run = Scanimage(backend, { "-d", "pmfault:0", "--format=pnm" }, 15);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    const std::optional<Pnm> pnm = ParsePnm(run.out);
    ASSERT_TRUE(pnm);
    EXPECT_EQ(pnm->kind, "P5");
    EXPECT_EQ(pnm->width, 7);
    EXPECT_EQ(pnm->height, 5);
    // 35 samples, each with page 1's value: a missing, extra or differing one makes the strings
    // unequal.
    EXPECT_EQ(pnm->samples, std::string(7 * 5, char(FaultPagePixel(1))));
}

TEST_F(FaultBackendTest, FeederGivesItsPagesThenRunsEmpty)
{
    FaultBackend backend("pages 4\nwidth 5\nlines 3\n");
    // scanimage replaces %d with the page number. The pages land in the configuration folder, so
    // they have to be read before the backend object goes and takes the folder with it.
    const std::string pattern = backend.ConfigDir() + "/page%d.pnm";
    const ChildRun run = Scanimage(
        backend, { "-d", "pmfault:0", "--source", "ADF", "--format=pnm", "--batch=" + pattern }, 20);
    // Running out of paper after at least one page is the normal end of a batch, hence exit code
    // 0.
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    for (int page = 1; page <= 4; ++page) {
        const std::optional<Pnm> pnm
            = ParsePnm(ReadAll(backend.ConfigDir() + "/page" + std::to_string(page) + ".pnm"));
        ASSERT_TRUE(pnm) << "page " << page;
        EXPECT_EQ(pnm->samples, std::string(5 * 3, char(FaultPagePixel(page)))) << "page " << page;
    }
    EXPECT_FALSE(std::filesystem::exists(backend.ConfigDir() + "/page5.pnm"));
    EXPECT_NE(run.err.find("4 pages"), std::string::npos) << run.err;
}

TEST_F(FaultBackendTest, FaultOnALaterPageComesAfterTheEarlierOnes)
{
    // The number at the end of the fault line is the page it strikes on: page 1 arrives whole and
    // page 2 jams.
    FaultBackend backend("pages 3\nfault read status SANE_STATUS_JAMMED 2\n");
    const std::string pattern = backend.ConfigDir() + "/page%d.pnm";
    const ChildRun run = Scanimage(
        backend, { "-d", "pmfault:0", "--source", "ADF", "--format=pnm", "--batch=" + pattern }, 20);
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("Document feeder jammed"), std::string::npos) << run.err;
    const std::optional<Pnm> first = ParsePnm(ReadAll(backend.ConfigDir() + "/page1.pnm"));
    ASSERT_TRUE(first);
    // The configuration names no size, so the picture has the backend's own, 16 by 8, which makes
    // 128 samples.
    EXPECT_EQ(first->samples, std::string(16 * 8, char(FaultPagePixel(1))));
    // The page that failed must not leave a file under its final name, where it could pass for a
    // finished one.
    EXPECT_FALSE(std::filesystem::exists(backend.ConfigDir() + "/page2.pnm"));
}

TEST_F(FaultBackendTest, SlowReadsTakeTheirTime)
{
    // 8 lines at no less than 0.3 s each cannot end within 1 s.
    FaultBackend backend("lines 8\ndelay 300\n");
    const ChildRun slow = Scanimage(backend, { "-d", "pmfault:0", "--format=pnm" }, 1);
    EXPECT_TRUE(slow.timedOut) << Describe(slow);
    // The same scan with room to finish shows that the delay alone stopped the first run and that
    // no samples are lost to it.
    const ChildRun whole = Scanimage(backend, { "-d", "pmfault:0", "--format=pnm" }, 30);
    ASSERT_TRUE(whole.exited && whole.exitCode == 0) << Describe(whole);
    const std::optional<Pnm> pnm = ParsePnm(whole.out);
    ASSERT_TRUE(pnm);
    EXPECT_EQ(pnm->samples, std::string(16 * 8, char(FaultPagePixel(1))));
}

// libsane in this process (sanitized or not) finds the backend through
// LD_LIBRARY_PATH set after the process started, as the scanning code will.
TEST_F(FaultBackendTest, LibsaneInThisProcessScansFromTheFeeder)
{
    FaultBackend backend("pages 2\nwidth 4\nlines 2\n");
    // Set before sane_init, which is when the backend's configuration is read.
    ScopedEnvironment config("SANE_CONFIG_DIR", backend.ConfigDir());
    SaneInProcess sane;
    ASSERT_EQ(sane_init(nullptr, nullptr), SANE_STATUS_GOOD);
    const SANE_Device** devices = nullptr;
    ASSERT_EQ(sane_get_devices(&devices, SANE_TRUE), SANE_STATUS_GOOD);
    ASSERT_TRUE(devices && devices[0]);
    EXPECT_STREQ(devices[0]->name, "pmfault:0");
    // The list ends with a null pointer, so this says that exactly one device is offered.
    EXPECT_EQ(devices[1], nullptr);
    ASSERT_EQ(sane_open("pmfault:0", &sane.handle), SANE_STATUS_GOOD);
    SANE_Handle handle = sane.handle;
    // Option 1 is the source; a new source asks the frontend to look again.
    char adf[8] = "ADF";
    SANE_Int info = 0;
    // SANE passes option values in and out through the same buffer, so the string lives in a
    // writable array and not in a literal.
    ASSERT_EQ(sane_control_option(handle, 1, SANE_ACTION_SET_VALUE, adf, &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
    std::vector<int> pixels;
    // One turn for each page, until a start is refused because the feeder is empty. There is no
    // sane_cancel between pages: it would end the batch, and the next one would begin with a full
    // feeder again.
    for (SANE_Status started; (started = sane_start(handle)) == SANE_STATUS_GOOD;) {
        SANE_Byte buffer[64];
        SANE_Int length = 0;
        SANE_Status read;
        std::string page;
        // A GOOD read may bring fewer bytes than the buffer holds, so length decides how many are
        // kept. EOF ends the page, not the batch.
        while ((read = sane_read(handle, buffer, sizeof buffer, &length)) == SANE_STATUS_GOOD)
            page.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length));
        EXPECT_EQ(read, SANE_STATUS_EOF);
        ASSERT_EQ(page.size(), 8u);
        pixels.push_back(static_cast<unsigned char>(page[0]));
        // Also keeps the loop finite should the feeder go on giving pages.
        ASSERT_LE(pixels.size(), 2u) << "the feeder holds 2 pages";
    }
    EXPECT_EQ(pixels, (std::vector<int> { FaultPagePixel(1), FaultPagePixel(2) }));
}

// Read faults strike after half the page's lines, and "zero" answers
// GOOD without data from then on.
TEST_F(FaultBackendTest, ReadFaultsStrikeHalfwayThroughThePage)
{
    struct Case {
        const char* conf;
        SANE_Status ends;
    };
    // Both heights give the same count, since half of an odd number of lines is rounded down: 6 /
    // 2 = 3 and 7 / 2 = 3 lines, each of 4 pixels, so 12 bytes.
    for (const Case c : { Case { "width 4\nlines 6\nfault read status JAMMED\n", SANE_STATUS_JAMMED },
             Case { "width 4\nlines 7\nfault read zero\n", SANE_STATUS_GOOD } }) {
        // Both cases run through the same assertions; the trace tells which configuration a
        // failure belongs to.
        SCOPED_TRACE(c.conf);
        FaultBackend backend(c.conf);
        ScopedEnvironment config("SANE_CONFIG_DIR", backend.ConfigDir());
        SaneInProcess sane;
        ASSERT_EQ(sane_init(nullptr, nullptr), SANE_STATUS_GOOD);
        ASSERT_EQ(sane_open("pmfault:0", &sane.handle), SANE_STATUS_GOOD);
        SANE_Handle handle = sane.handle;
        ASSERT_EQ(sane_start(handle), SANE_STATUS_GOOD);
        std::size_t bytes = 0;
        SANE_Status read = SANE_STATUS_GOOD;
        int emptyReads = 0;
        // Far more reads than the page has bytes: "zero" never ends.
        for (int i = 0; i < 1000 && read == SANE_STATUS_GOOD; ++i) {
            // Smaller than a line of 4 pixels, so lines have to be handed over in pieces.
            SANE_Byte buffer[3];
            SANE_Int length = 0;
            read = sane_read(handle, buffer, sizeof buffer, &length);
            // Added for the failing read too; length starts at 0, so a read that leaves it alone
            // adds nothing.
            bytes += static_cast<std::size_t>(length);
            emptyReads += read == SANE_STATUS_GOOD && length == 0;
        }
        EXPECT_EQ(read, c.ends);
        EXPECT_EQ(bytes, 12u) << "three lines of four pixels";
        if (c.ends == SANE_STATUS_GOOD) {
            // Even at one byte a read, the 12 bytes take 12 of the 1000 reads and leave 988 empty
            // ones.
            EXPECT_GT(emptyReads, 900);
        }
    }
}

// sane_cancel from another thread ends a read that sleeps, and the next
// batch begins with a full feeder.
TEST_F(FaultBackendTest, CancelFromAnotherThreadEndsTheBatch)
{
    // 8 lines at 0.2 s each: cancelled long before its end.
    FaultBackend backend("pages 2\nwidth 4\nlines 8\ndelay 200\n");
    ScopedEnvironment config("SANE_CONFIG_DIR", backend.ConfigDir());
    SaneInProcess sane;
    ASSERT_EQ(sane_init(nullptr, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_open("pmfault:0", &sane.handle), SANE_STATUS_GOOD);
    char adf[8] = "ADF";
    ASSERT_EQ(sane_control_option(sane.handle, 1, SANE_ACTION_SET_VALUE, adf, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_start(sane.handle), SANE_STATUS_GOOD);
    // 300 ms falls into the second line's delay, while the main thread is inside sane_read. The
    // lambda holds sane by reference, so the thread has to be joined before sane is destroyed.
    std::thread canceller([&sane] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sane_cancel(sane.handle);
    });
    SANE_Status read = SANE_STATUS_GOOD;
    std::size_t bytes = 0;
    while (read == SANE_STATUS_GOOD) {
        SANE_Byte buffer[64];
        SANE_Int length = 0;
        read = sane_read(sane.handle, buffer, sizeof buffer, &length);
        bytes += static_cast<std::size_t>(length);
    }
    // No ASSERT stands between the thread's start and this join: returning early with a joinable
    // thread would terminate the whole test program.
    canceller.join();
    EXPECT_EQ(read, SANE_STATUS_CANCELLED);
    // A complete page would be 4 * 8 = 32 bytes.
    EXPECT_LT(bytes, 32u);
    // Two more pages: the cancelled batch's page did not count.
    for (int page = 1; page <= 2; ++page) {
        // The second start comes while page 1 is still unread beyond its first bytes; the backend
        // is expected to go on to page 2.
        ASSERT_EQ(sane_start(sane.handle), SANE_STATUS_GOOD) << "page " << page;
        SANE_Byte buffer[4];
        SANE_Int length = 0;
        ASSERT_EQ(sane_read(sane.handle, buffer, sizeof buffer, &length), SANE_STATUS_GOOD);
        EXPECT_EQ(buffer[0], FaultPagePixel(page));
    }
    // Both pages have been started, so a third start finds the feeder empty.
    EXPECT_EQ(sane_start(sane.handle), SANE_STATUS_NO_DOCS);
}

TEST_F(FaultBackendTest, BadConfigurationIsSaidAndTheDeviceIsNotOffered)
{
    FaultBackend backend("fault open zero\n");
    const ChildRun run = Scanimage(backend, { "-L" }, 15);
    // Being told no is enough here: scanimage has to end by itself, but its exit code is not held
    // to a value.
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_NE(run.err.find("pmfault.conf:1: cannot use \"fault open zero\""), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("pmfault:0"), std::string::npos) << run.out;
}

// How scanimage is to end, within the case's bound.
enum class Ending {
    Signal, // killed by `signal`
    Hangs, // still running and idle at the bound
    Spins, // still running and busy at the bound
    Exits, // exits with `exitCode`, saying `text`
};

// One row of the table, initialised by position, so the order of the fields matters and those left
// out at the end keep their defaults. signal counts for Ending::Signal alone; exitCode and text
// count for Ending::Exits alone.
struct FaultCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    std::string name;
    std::string conf;
    std::vector<std::string> arguments;
    // A hang or a spin lasts until the bound, so those rows use 2 s to keep the suite quick; for
    // the others 15 s is just an upper limit.
    double boundSeconds;
    Ending ending;
    int signal = 0;
    int exitCode = 0;
    std::string text {};
    bool ignoreSigpipe = false;
};

// googletest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Listing meets the get_devices faults; scanning, below, opens the device and takes one flatbed
// page, which meets those in open, start, read and cancel.
const std::vector<std::string> kList { "-L" };
const std::vector<std::string> kScan { "-d", "pmfault:0", "--format=pnm" };

std::vector<FaultCase> FaultCases()
{
    // Rows that end with Exits write a 0 in the signal's place to reach the exit code: in
    // ExitMidPage, "0, 3" means no signal and exit code 3.
    return {
        { "AbortInGetDevices", "fault get_devices abort\n", kList, 15, Ending::Signal, SIGABRT },
        { "AbortInOpen", "fault open abort\n", kScan, 15, Ending::Signal, SIGABRT },
        { "AbortInStart", "fault start abort\n", kScan, 15, Ending::Signal, SIGABRT },
        { "AbortMidPage", "fault read abort\n", kScan, 15, Ending::Signal, SIGABRT },
        { "HangInGetDevices", "fault get_devices hang\n", kList, 2, Ending::Hangs },
        { "HangInOpen", "fault open hang\n", kScan, 2, Ending::Hangs },
        { "HangInStart", "fault start hang\n", kScan, 2, Ending::Hangs },
        { "HangMidPage", "fault read hang\n", kScan, 2, Ending::Hangs },
        { "HangInCancel", "fault cancel hang\n", kScan, 2, Ending::Hangs },
        // Before it scans, scanimage leaves SIGPIPE at its default.
        { "SigpipeInGetDevices", "fault get_devices sigpipe\n", kList, 15, Ending::Signal, SIGPIPE },
        { "SigpipeInOpen", "fault open sigpipe\n", kScan, 15, Ending::Signal, SIGPIPE },
        { "SigpipeIgnoredInGetDevices", "fault get_devices sigpipe\n", kList, 15, Ending::Exits, 0, 0, "",
            true },
        // While it scans, scanimage catches SIGPIPE (and cancels): the write
        // fails with EPIPE and the read with it.
        { "SigpipeMidPage", "fault read sigpipe\n", kScan, 15, Ending::Exits, 0, SANE_STATUS_IO_ERROR,
            "received signal 13" },
        { "NoDataForEver", "fault read zero\n", kScan, 2, Ending::Spins },
        { "StatusInOpen", "fault open status SANE_STATUS_DEVICE_BUSY\n", kScan, 15, Ending::Exits, 0, 1,
            "Device busy" },
        // Once it scans, scanimage exits with the status's number.
        { "StatusInStart", "fault start status SANE_STATUS_JAMMED\n", kScan, 15, Ending::Exits, 0,
            SANE_STATUS_JAMMED, "Document feeder jammed" },
        { "StatusMidPage", "fault read status COVER_OPEN\n", kScan, 15, Ending::Exits, 0,
            SANE_STATUS_COVER_OPEN, "Scanner cover is open" },
        { "ExitMidPage", "fault read exit\n", kScan, 15, Ending::Exits, 0, 3 },
        { "ExitInGetDevices", "fault get_devices exit\n", kList, 15, Ending::Exits, 0, 3 },
    };
}

class FaultTableTest : public FaultBackendTest, public ::testing::WithParamInterface<FaultCase> { };

TEST_P(FaultTableTest, ScanimageMeetsTheFault)
{
    const FaultCase& c = GetParam();
    FaultBackend backend(c.conf);
    const ChildRun run = Scanimage(backend, c.arguments, c.boundSeconds, c.ignoreSigpipe);
    // Checked first, since a scanimage that could not be started would make the outcomes below
    // meaningless.
    ASSERT_TRUE(run.started) << run.error;
    // A hang and a spin both run into the bound; the processor time tells them apart.
    switch (c.ending) {
    case Ending::Signal:
        EXPECT_TRUE(run.exited && run.signal == c.signal)
            << "wanted signal " << c.signal << "; " << Describe(run);
        break;
    case Ending::Hangs:
        EXPECT_TRUE(run.timedOut) << Describe(run);
        // Blocked, not busy: scanimage's own start-up is a few hundredths.
        EXPECT_LT(run.cpuSeconds, 0.5) << Describe(run);
        break;
    case Ending::Spins:
        EXPECT_TRUE(run.timedOut) << Describe(run);
        // Busy the whole time; even on a loaded machine far above 0.1 s.
        EXPECT_GT(run.cpuSeconds, 0.1) << Describe(run);
        break;
    case Ending::Exits:
        // exited is also true for a child killed by a signal, so the signal has to be ruled out
        // separately.
        EXPECT_TRUE(run.exited && run.signal == 0 && run.exitCode == c.exitCode)
            << "wanted exit code " << c.exitCode << "; " << Describe(run);
        if (!c.text.empty()) {
            EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        }
        break;
    }
}

// The lambda names each instance after its row instead of its index, as in
// Faults/FaultTableTest.ScanimageMeetsTheFault/AbortInOpen.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTableTest, ::testing::ValuesIn(FaultCases()),
    [](const auto& test) { return test.param.name; });

} // namespace
