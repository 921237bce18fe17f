#include "support/CliRunner.h"
#include "support/JpegFixtures.h"
#include "support/WindowDriver.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class Cli : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteBytes(folder.Path("a.jpg"), MakeJpeg(40, 30, Stored::YCbCr, Quarters));
        WriteBytes(folder.Path("b.jpg"), MakeJpeg(33, 17, Stored::Grey, GreyQuarters));
        WriteBytes(folder.Path("c.jpg"), MakeJpeg(21, 45, Stored::YCbCr, Quarters, true));
    }
    std::string P(const std::string& name) const { return folder.Path(name); }
    TempFolder folder;
};

TEST_F(Cli, UsageErrorsExitWithTwoAndWriteNothing)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        { {}, "no output file given" },
        { { "in.jpg" }, "no output file given" },
        { { "-o" }, "option '-o' needs a file name" },
        { { "-o", "x.jpg" }, "no input pictures given" },
        { { "--frobnicate", "-o", "x.jpg", "a.jpg" }, "unknown option '--frobnicate'" },
        { { "-o", "x.jpg", "-o", "y.jpg", "a.jpg" }, "only one output file can be given" },
        { { "-o", "x.jpg", "-", "-" }, "standard input can be read only once" },
        { { "-o", "-", "a.jpg" }, "the output must be a file name" },
        { { "-o", "x.jpg", "--device", "test:0", "a.jpg" }, "scanning options need --scan" },
        { { "-o", "x.jpg", "--keep-partial", "a.jpg" }, "scanning options need --scan" },
        { { "-o", "x.jpg", "--scan", "--scan" }, "--scan can be given only once" },
        { { "-o", "x.jpg", "--scan", "--source", "sideways" }, "the source must be flatbed or feeder, not 'sideways'" },
        { { "-o", "x.jpg", "--scan", "--mode=sepia" }, "the mode must be colour, grey or lineart, not 'sepia'" },
        { { "-o", "x.jpg", "--scan", "--resolution", "300dpi" },
            "the resolution must be a number of dots per inch, not '300dpi'" },
        { { "-o", "x.jpg", "--scan", "--resolution=0" }, "the resolution must be a number of dots per inch" },
        { { "-o", "x.jpg", "--scan", "--device" }, "option '--device' needs a value" },
        { { "--list-devices", "-o", "x.jpg" }, "--list-devices takes nothing else" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome o = RunCli(folder, c.args);
        EXPECT_EQ(o.code, 2);
        EXPECT_NE(o.err.find(std::string("picmerge-cli: ") + c.message), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("--help"), std::string::npos);
    }
    EXPECT_TRUE(folder.Names().size() == 3) << "only the inputs";
}

TEST_F(Cli, HelpAndVersion)
{
    const Outcome help = RunCli(folder, { "--help" });
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(
        help.out.rfind("Usage: picmerge-cli [--split] [--strict] [--auto-orient] -o OUT.jpg IN.jpg...", 0),
        0u);
    for (const char* option :
        { "\n  --split ", "\n  --strict ", "\n  --auto-orient ", "\n  --help ", "\n  --version ", "\n  --scan ",
            "\n  --device ", "\n  --source ", "\n  --mode ", "\n  --resolution ", "\n  --keep-partial ",
            "\n  --list-devices " })
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const Outcome version = RunCli(folder, { "--version" });
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("picmerge-cli ", 0), 0u);
}

// A bad input or an unwritable output: exit 1, one clear line, and the output
// name holds what it held before (nothing, or the old file), with no
// temporary left beside it.
TEST_F(Cli, FailuresExitWithOneAndLeaveNoPartialFile)
{
    WriteBytes(P("text.jpg"), Bytes { 'h', 'e', 'l', 'l', 'o' });
    WriteBytes(P("empty.jpg"), Bytes {});
    WriteBytes(P("old.jpg"), Bytes(1000, 0x11));
    const struct {
        const char* title;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        { "missing input", { "-o", P("old.jpg"), P("a.jpg"), P("none.jpg") },
            "picmerge-cli: " + P("none.jpg") + ": Cannot open file \"" + P("none.jpg")
                + "\". No such file or directory" },
        { "not a JPEG", { "-o", P("old.jpg"), P("a.jpg"), P("text.jpg") },
            "picmerge-cli: " + P("text.jpg") + ": JPEG error #53: Not a JPEG file: starts with 0x68 0x65" },
        { "empty file", { "-o", P("old.jpg"), P("empty.jpg") },
            "picmerge-cli: " + P("empty.jpg") + ": JPEG error #42: Empty input file" },
        { "folder as output", { "-o", folder.Path(), P("a.jpg") },
            "picmerge-cli: Cannot create file \"" + folder.Path() + "\". Is a directory" },
        { "missing folder", { "-o", P("no/out.jpg"), P("a.jpg") },
            "picmerge-cli: Cannot create file \"" + P("no/out.jpg") + "\". No such file or directory" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const Outcome o = RunCli(folder, c.args);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, c.message + "\n");
        EXPECT_EQ(ReadBytes(P("old.jpg")), Bytes(1000, 0x11));
        EXPECT_EQ(folder.Names(),
            (std::vector<std::string> { "a.jpg", "b.jpg", "c.jpg", "empty.jpg", "old.jpg", "text.jpg" }));
    }
}

TEST_F(Cli, AFailureWhileEncodingLeavesNoPartialFile)
{
    // The output may grow to 64 KiB only: the encoder's writes fail midway.
    const TBitmap noise = [] {
        TBitmap b(512, 512);
        unsigned seed = 1;
        for (int y = 0; y < 512; ++y) {
            std::uint8_t* row = b.ScanLine(y);
            for (int x = 0; x < 512 * 3; ++x)
                row[x] = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
        }
        return b;
    }();
    WriteBytes(P("noise.jpg"), ReferenceEncoding(noise));
    WriteBytes(P("old.jpg"), Bytes(1000, 0x11));
    const Outcome o = RunCli(folder, { "-o", P("old.jpg"), P("noise.jpg") }, "/dev/null", "ulimit -f 128; ");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "picmerge-cli: Cannot create file \"" + P("old.jpg") + "\". File too large\n");
    EXPECT_EQ(ReadBytes(P("old.jpg")), Bytes(1000, 0x11));
    EXPECT_EQ(
        folder.Names(), (std::vector<std::string> { "a.jpg", "b.jpg", "c.jpg", "noise.jpg", "old.jpg" }));
}

// Through a link the file it names is replaced and the link kept, also when
// that file does not exist yet.
TEST_F(Cli, AnOutputLinkIsFollowedAndKept)
{
    WriteBytes(P("target.jpg"), Bytes(10, 0x11));
    ASSERT_EQ(::symlink("target.jpg", P("link.jpg").c_str()), 0);
    ASSERT_EQ(::symlink("later.jpg", P("dangling.jpg").c_str()), 0);
    ASSERT_EQ(RunCli(folder, { "-o", P("link.jpg"), P("a.jpg") }).code, 0);
    ASSERT_EQ(RunCli(folder, { "-o", P("dangling.jpg"), P("a.jpg") }).code, 0);
    ASSERT_EQ(RunCli(folder, { "-o", P("plain.jpg"), P("a.jpg") }).code, 0);
    struct stat st { };
    ASSERT_EQ(::lstat(P("link.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat(P("dangling.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadBytes(P("target.jpg")), ReadBytes(P("plain.jpg")));
    EXPECT_EQ(ReadBytes(P("later.jpg")), ReadBytes(P("plain.jpg")));
}

// A file that is replaced keeps its permission bits; a new one gets what
// the umask leaves of read and write for all.
TEST_F(Cli, AReplacedOutputKeepsItsMode)
{
    WriteBytes(P("private.jpg"), Bytes(10, 0x11));
    ASSERT_EQ(::chmod(P("private.jpg").c_str(), 0640), 0);
    WriteBytes(P("odd.jpg"), Bytes(10, 0x11));
    ASSERT_EQ(::chmod(P("odd.jpg").c_str(), 0604), 0);
    const struct {
        const char* name;
        mode_t mode;
    } cases[] = {
        { "private.jpg", 0640 },
        { "odd.jpg", 0604 },
        { "new.jpg", 0644 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = RunCli(folder, { "-o", P(c.name), P("a.jpg") }, "/dev/null", "umask 022;");
        ASSERT_EQ(o.code, 0) << o.err;
        struct stat st { };
        ASSERT_EQ(::stat(P(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_GT(st.st_size, 10);
    }
}

// Ended by a signal while it writes, it leaves no temporary behind.
TEST_F(Cli, AnInterruptedJoinLeavesNoTemporary)
{
    TBitmap noise(1024, 1024);
    unsigned seed = 7;
    for (int y = 0; y < 1024; ++y) {
        std::uint8_t* row = noise.ScanLine(y);
        for (int x = 0; x < 1024 * 3; ++x)
            row[x] = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    }
    WriteBytes(P("noise.jpg"), ReferenceEncoding(noise));
    std::vector<std::string> args { PICMERGE_CLI, "-o", P("out.jpg") };
    for (int i = 0; i < 60; ++i)
        args.push_back(P("noise.jpg"));
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    auto temporaryExists = [&] {
        for (const std::string& n : folder.Names())
            if (n.find(".tmp") != std::string::npos)
                return true;
        return false;
    };
    bool seen = false;
    for (int i = 0; i < 4000 && !(seen = temporaryExists()); ++i)
        ::usleep(2000);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(seen) << "the join ended before a temporary was seen";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(temporaryExists());
    EXPECT_FALSE(FileExists(P("out.jpg")));
}

// A signal that comes the moment the temporary exists, before the program
// has recorded its name, still has it removed: a library preloaded into the
// program sends SIGTERM from inside the call that makes the temporary.
TEST_F(Cli, ASignalAsTheTemporaryIsMadeLeavesNoTemporary)
{
    const std::string preload = "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD="
        + Quoted(SIGNAL_AT_TEMPORARY) + " ";
    const Outcome o = RunCli(folder, { "-o", P("out.jpg"), P("a.jpg") }, "/dev/null", preload);
    EXPECT_EQ(o.code, 128 + SIGTERM) << o.err;
    EXPECT_EQ(folder.Names(), (std::vector<std::string> { "a.jpg", "b.jpg", "c.jpg" }));
}

TEST_F(Cli, StandardInputIsAPictureLikeAnyOther)
{
    const Outcome fromFiles = RunCli(folder, { "-o", P("files.jpg"), P("a.jpg"), P("b.jpg"), P("c.jpg") });
    ASSERT_EQ(fromFiles.code, 0) << fromFiles.err;
    const Outcome fromStdin
        = RunCli(folder, { "-o", P("stdin.jpg"), P("a.jpg"), "-", P("c.jpg") }, P("b.jpg"));
    ASSERT_EQ(fromStdin.code, 0) << fromStdin.err;
    EXPECT_EQ(ReadBytes(P("stdin.jpg")), ReadBytes(P("files.jpg")));
    EXPECT_TRUE(fromStdin.out.empty());
    EXPECT_TRUE(fromStdin.err.empty());

    const Outcome bad = RunCli(folder, { "-o", P("bad.jpg"), "-" }, "/dev/null");
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "picmerge-cli: standard input: JPEG error #42: Empty input file\n");
    EXPECT_FALSE(FileExists(P("bad.jpg")));
}

// Headers that declare 40000 rows each, and nothing decodable behind them:
// the stack is refused from the headers alone.
TEST_F(Cli, ATooTallStackIsRefusedBeforeDecoding)
{
    Bytes tall = MakeJpeg(8, 8, Stored::YCbCr, Quarters);
    PatchFrameSize(tall, 8, 40000);
    WriteBytes(P("tall.jpg"), tall);
    const Outcome o = RunCli(folder, { "-o", P("out.jpg"), P("tall.jpg"), P("tall.jpg") });
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err,
        "picmerge-cli: the joined picture would be 80000 rows tall, more than JPEG allows (65500); use "
        "--split "
        "to write it in parts\n");
    EXPECT_FALSE(FileExists(P("out.jpg")));
}

// Rows of a JPEG file, from its header.
int JpegHeight(const std::string& path)
{
    TJPEGImage jpeg;
    jpeg.ReadJpegFile(path);
    return jpeg.Height();
}

// Pictures 8 pixels wide that stack to `rows` rows: one of `rows - 32750`
// rows on one of 32750, so that the stack splits into those two.
std::vector<std::string> NarrowStack(const TempFolder& folder, int rows)
{
    const auto write = [&folder](int height) {
        TBitmap stripe(8, height);
        std::memset(stripe.Bits(), 0x80, stripe.ImageSize());
        const std::string name = folder.Path("narrow" + std::to_string(height) + ".jpg");
        WriteBytes(name, ReferenceEncoding(stripe));
        return name;
    };
    return { write(rows - 32750), write(32750) };
}

// 65500 rows is as tall as a JPEG may be: that stack is joined whole, one
// row more is refused (or split, with --split).
TEST_F(Cli, TheTallestStackIsJoinedAndOneRowMoreIsRefused)
{
    std::vector<std::string> args = NarrowStack(folder, 65500);
    args.insert(args.begin(), { "-o", P("tallest.jpg") });
    const Outcome tallest = RunCli(folder, args);
    ASSERT_EQ(tallest.code, 0) << tallest.err;
    EXPECT_EQ(JpegHeight(P("tallest.jpg")), 65500);

    args = NarrowStack(folder, 65501);
    args.insert(args.begin(), { "-o", P("over.jpg") });
    const Outcome over = RunCli(folder, args);
    EXPECT_EQ(over.code, 1);
    EXPECT_EQ(over.err,
        "picmerge-cli: the joined picture would be 65501 rows tall, more than JPEG allows (65500); use "
        "--split to write it in parts\n");
    EXPECT_FALSE(FileExists(P("over.jpg")));

    args.front() = "--split";
    args.insert(args.begin() + 1, "-o");
    const Outcome split = RunCli(folder, args);
    ASSERT_EQ(split.code, 0) << split.err;
    EXPECT_EQ(JpegHeight(P("over-1.jpg")), 32751);
    EXPECT_EQ(JpegHeight(P("over-2.jpg")), 32750);
}

// A part's number goes before the extension; a name without one, or one
// that only starts with a dot, gets it at the end; a dot in a folder's name
// is no extension.
TEST_F(Cli, SplitPartsAreNamedAfterTheOutput)
{
    ASSERT_EQ(::mkdir(P("dir.d").c_str(), 0777), 0);
    const std::vector<std::string> stack = NarrowStack(folder, 65501);
    const struct {
        std::string output;
        std::string first;
        std::string second;
    } cases[] = {
        { "out.jpg", "out-1.jpg", "out-2.jpg" },
        { "out", "out-1", "out-2" },
        { "dir.d/out", "dir.d/out-1", "dir.d/out-2" },
        { ".out", ".out-1", ".out-2" },
        // The number goes before the last extension, also of a name that
        // starts with a dot or has more than one.
        { ".hidden.jpg", ".hidden-1.jpg", ".hidden-2.jpg" },
        { "a.b.jpg", "a.b-1.jpg", "a.b-2.jpg" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args { "--split", "-o", P(c.output) };
        args.insert(args.end(), stack.begin(), stack.end());
        const Outcome o = RunCli(folder, args);
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_TRUE(FileExists(P(c.first)));
        EXPECT_TRUE(FileExists(P(c.second)));
        EXPECT_FALSE(FileExists(P(c.output)));
    }
    // Nothing else: no part under another name, no temporary.
    EXPECT_EQ(folder.Names(),
        (std::vector<std::string> { ".hidden-1.jpg", ".hidden-2.jpg", ".out-1", ".out-2", "a.b-1.jpg",
            "a.b-2.jpg", "a.jpg", "b.jpg", "c.jpg", "dir.d", "narrow32750.jpg", "narrow32751.jpg", "out-1",
            "out-1.jpg", "out-2", "out-2.jpg" }));
}

TEST_F(Cli, SplitWritesPartsAsTallAsFitNeverCuttingAPicture)
{
    // Three pictures of 30000 rows: 60000 fit in one part, the third goes on.
    TBitmap stripe(24, 30000);
    std::memset(stripe.Bits(), 0x80, stripe.ImageSize());
    WriteBytes(P("s1.jpg"), ReferenceEncoding(stripe));
    WriteBytes(P("s2.jpg"), MakeJpeg(16, 8, Stored::YCbCr, Quarters));
    const Outcome o = RunCli(
        folder, { "--split", "-o", P("out.jpg"), P("s1.jpg"), P("s1.jpg"), P("s2.jpg"), P("s1.jpg") });
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_FALSE(FileExists(P("out.jpg")));
    const Outcome first = RunCli(folder, { "-o", P("first.jpg"), P("s1.jpg"), P("s1.jpg"), P("s2.jpg") });
    const Outcome second = RunCli(folder, { "-o", P("second.jpg"), P("s1.jpg") });
    ASSERT_EQ(first.code + second.code, 0);
    EXPECT_EQ(ReadBytes(P("out-1.jpg")), ReadBytes(P("first.jpg")));
    EXPECT_EQ(ReadBytes(P("out-2.jpg")), ReadBytes(P("second.jpg")));
    EXPECT_FALSE(FileExists(P("out-3.jpg")));

    // A stack that fits is written under the name given.
    const Outcome fits = RunCli(folder, { "--split", "-o", P("one.jpg"), P("a.jpg"), P("b.jpg") });
    EXPECT_EQ(fits.code, 0);
    EXPECT_TRUE(FileExists(P("one.jpg")));
    EXPECT_FALSE(FileExists(P("one-1.jpg")));
}

// As wide as JPEG allows: the band of rows held is far shorter than the
// stack, so rows come round the band several times, and the bytes are those
// of the joined picture made whole.
TEST_F(Cli, TheWidestStackIsJoinedExactly)
{
    const Bytes wide = MakeJpeg(65500, 8, Stored::YCbCr, Quarters);
    const Bytes grey = MakeJpeg(65500, 37, Stored::Grey, GreyQuarters);
    const Bytes narrow = MakeJpeg(40, 30, Stored::YCbCr, Quarters);
    WriteBytes(P("wide.jpg"), wide);
    WriteBytes(P("grey.jpg"), grey);
    const Outcome o
        = RunCli(folder, { "-o", P("out.jpg"), P("wide.jpg"), P("a.jpg"), P("grey.jpg"), P("wide.jpg") });
    ASSERT_EQ(o.code, 0) << o.err;
    const TBitmap w = BitmapOf(ReferenceDecoding(wide, false));
    EXPECT_EQ(ReadBytes(P("out.jpg")),
        ReferenceJoin(
            { w, BitmapOf(ReferenceDecoding(narrow, false)), BitmapOf(ReferenceDecoding(grey, false)), w }));
}

// The command line writes the very bytes the window writes for the same files,
// damaged ones included: the window joins them without a word, the command
// line with a warning.
class CliAndWindow : public WindowDriver { };

TEST_F(CliAndWindow, WriteTheSameBytes)
{
    WriteBytes(folder.Path("a.jpg"), MakeJpeg(40, 30, Stored::YCbCr, Quarters));
    WriteBytes(folder.Path("b.jpg"), MakeJpeg(33, 17, Stored::Grey, GreyQuarters));
    WriteBytes(folder.Path("c.jpg"), MakeJpeg(21, 45, Stored::CmykAdobe, Quarters, true));
    WriteBytes(folder.Path("d.jpg"), MakeJpeg(41, 3, Stored::Rgb, Quarters));
    WriteBytes(folder.Path("cut.jpg"), CutOff(MakeJpeg(39, 40, Stored::YCbCr, Quarters)));
    WriteBytes(folder.Path("cutp.jpg"), CutOff(MakeJpeg(35, 40, Stored::YCbCr, Quarters, true)));
    const std::vector<std::string> names { "a.jpg", "b.jpg", "cut.jpg", "c.jpg", "d.jpg", "cutp.jpg",
        "a.jpg" };
    std::vector<std::string> args { "-o", folder.Path("cli.jpg") };
    for (const std::string& n : names) {
        ImportFile(folder.Path(n));
        args.push_back(folder.Path(n));
    }
    saveAnswers.push_back(folder.Path("window.jpg"));
    Click(form->Button2);
    ASSERT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    const Outcome o = RunCli(folder, args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err,
        "picmerge-cli: warning: " + folder.Path("cut.jpg") + ": Premature end of JPEG file\n"
            + "picmerge-cli: warning: " + folder.Path("cutp.jpg") + ": Premature end of JPEG file\n");
    EXPECT_EQ(ReadBytes(folder.Path("cli.jpg")), ReadBytes(folder.Path("window.jpg")));
    EXPECT_EQ(Decoded(folder.Path("cli.jpg")).Width(), 41);
    EXPECT_EQ(Decoded(folder.Path("cli.jpg")).Height(), 30 + 17 + 40 + 45 + 3 + 40 + 30);
}

} // namespace
