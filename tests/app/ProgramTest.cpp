// The program itself, started as a terminal or a file manager starts it:
// files and Qt's options on its command line, no display but the one its
// options name, its settings in a home folder of the test's own. What the
// window shows is read by a library preloaded into it (ProgramProbe.cpp).
#include "CliRunner.h"
#include "JpegFixtures.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <gtest/gtest.h>
#include <jerror.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProgramRun {
    bool ended = false;
    int code = -1;
    std::string out;
    std::string err;
};

// Started from `cwd` with `args`, without any display, and ended after
// `seconds` if still running.
ProgramRun Start(const std::string& cwd, const QStringList& args, const QProcessEnvironment& env, int seconds)
{
    QProcess program;
    program.setWorkingDirectory(QString::fromStdString(cwd));
    program.setProcessEnvironment(env);
    program.start(PICMERGE_PROGRAM, args);
    ProgramRun run;
    if (!program.waitForStarted(10000)) {
        run.err = "did not start: " + program.errorString().toStdString();
        return run;
    }
    run.ended = program.waitForFinished(seconds * 1000);
    if (!run.ended) {
        program.kill();
        program.waitForFinished(10000);
    }
    run.code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    run.out = program.readAllStandardOutput().toStdString();
    run.err = program.readAllStandardError().toStdString();
    return run;
}

std::string Describe(const ProgramRun& run)
{
    return (run.ended ? "exit " + std::to_string(run.code) : std::string("still running, killed"))
        + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class Program : public ::testing::Test {
protected:
    Program()
    {
        std::filesystem::create_directories(home.Path("config"));
        std::filesystem::create_directories(folder.Path("sub dir"));
    }

    // No display: without the -platform option Qt would have nothing to
    // show the window on.
    QProcessEnvironment Environment(bool probe) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LD_PRELOAD" })
            env.remove(name);
        env.insert("HOME", QString::fromStdString(home.Path()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(home.Path("config")));
        if (probe) {
            // The probe is not built with the sanitizers: their run-time
            // then does not come first, which they accept when told.
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
            env.insert("LD_PRELOAD", PROGRAM_PROBE);
        }
        return env;
    }

    std::string P(const std::string& name) const { return folder.Path(name); }

    TempFolder folder;
    TempFolder home;
};

// Coloured, asymmetric pictures of three sizes; a file that is not a JPEG
// picture and one that is missing between them; Qt's options among them.
TEST_F(Program, FilesOnTheCommandLineAreAddedInOrderAndJoined)
{
    const Bytes a = MakeJpeg(40, 30, Stored::YCbCr, Quarters);
    const Bytes cut = CutOff(MakeJpeg(24, 32, Stored::YCbCr, Quarters, true));
    const Bytes b = MakeJpeg(
        31, 12, Stored::YCbCr, [](int x, int y, int w, int h) { return Quarters(w - 1 - x, y, w, h); });
    WriteBytes(P("a.jpg"), a);
    WriteBytes(P("not a picture.jpg"), Bytes { 'G', 'I', 'F', '8', '9', 'a' });
    WriteBytes(P("cut.jpg"), cut);
    WriteBytes(P("sub dir/b.jpg"), b);

    QProcessEnvironment env = Environment(true);
    env.insert("PICMERGE_PROBE_PICTURES", "3");
    env.insert("PICMERGE_PROBE_BOXES", "2");
    env.insert("PICMERGE_PROBE_SAVE", QString::fromStdString(P("joined.jpg")));
    const ProgramRun run = Start(folder.Path(),
        { "-platform", "offscreen", "a.jpg", "not a picture.jpg", "-style", "Fusion", "./cut.jpg",
            "missing.jpg", QString::fromStdString(P("sub dir/b.jpg")) },
        env, 180);
    ASSERT_TRUE(run.ended && run.code == 0) << Describe(run);

    const std::vector<std::string> expected {
        "box " + JpegErrorText(JERR_NO_SOI) + ".",
        "box Cannot open file \"" + P("missing.jpg") + "\". No such file or directory.",
        "pictures 3 3",
        "view",
        "open-folder " + P("sub dir"),
        // No join saved yet: Qt's dialog starts where its last dialog was.
        "save-folder " + P("sub dir"),
        "done",
    };
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), expected.size()) << Describe(run);
    // The view shows the last picture, stretched: the middle of each of its
    // quarters is the middle of the picture's.
    const ReferencePicture last = ReferenceDecoding(b, false);
    std::istringstream view(lines[3].substr(4));
    for (const auto& [x, y] : { std::pair(1, 1), std::pair(3, 1), std::pair(1, 3), std::pair(3, 3) }) {
        std::string hex;
        view >> hex;
        const unsigned rgb = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
        const TColor seen = (rgb >> 16) | (rgb & 0xFF00) | (rgb & 0xFF) << 16;
        const TColor want = last.At(x * last.width / 4, y * last.height / 4);
        EXPECT_LE(ChannelDistance(seen, want), 8)
            << ColourText(seen) << " where the picture has " << ColourText(want);
    }
    lines[3] = "view";
    EXPECT_EQ(lines, expected) << Describe(run);

    // The very bytes of the three pictures joined without the program.
    std::vector<TBitmap> decoded;
    for (const Bytes* stream : { &a, &cut, &b })
        decoded.push_back(BitmapOf(ReferenceDecoding(*stream, false)));
    EXPECT_EQ(ReadBytes(P("joined.jpg")), ReferenceJoin(decoded));

    // Kept for the next run, beside the scanner's settings.
    const QSettings kept(
        QString::fromStdString(home.Path("config/picmerge/folders.conf")), QSettings::IniFormat);
    EXPECT_EQ(kept.value("open").toString().toStdString(), P("sub dir"));
    EXPECT_EQ(kept.value("save").toString().toStdString(), folder.Path());

    // The next run's open dialog starts where this one's last picture was.
    QProcessEnvironment again = Environment(true);
    again.insert("PICMERGE_PROBE_PICTURES", "0");
    const ProgramRun next = Start(home.Path(), { "-platform", "offscreen" }, again, 120);
    ASSERT_TRUE(next.ended && next.code == 0) << Describe(next);
    const std::vector<std::string> nextLines = Lines(next.out);
    ASSERT_GE(nextLines.size(), 3u) << Describe(next);
    EXPECT_EQ(nextLines[2], "open-folder " + P("sub dir"));
}

TEST_F(Program, HelpAndVersionNeedNoDisplayAndUnknownOptionsAreRefused)
{
    const struct {
        QStringList args;
        int code;
        std::string out; // what standard output begins with
        std::string err;
    } cases[] = {
        { { "--help" }, 0, "Usage: picmerge [FILE...]\n", "" },
        { { "a.jpg", "-h" }, 0, "Usage: picmerge [FILE...]\n", "" },
        { { "--version" }, 0, "picmerge 1.0\n", "" },
        { { "-platform", "offscreen", "--frobnicate", "a.jpg" }, 2, "",
            "picmerge: unknown option '--frobnicate'\nTry 'picmerge --help'.\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ProgramRun run = Start(folder.Path(), c.args, Environment(false), 60);
        ASSERT_TRUE(run.ended) << Describe(run);
        EXPECT_EQ(run.code, c.code) << Describe(run);
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << Describe(run);
        if (c.code == 0)
            EXPECT_EQ(run.err, c.err);
        else
            EXPECT_NE(run.err.find(c.err), std::string::npos) << Describe(run);
    }
}

} // namespace
