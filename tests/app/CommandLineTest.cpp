/*
 * Checks the two steps of reading the command line: EarlyAction decides whether help or version
 * replaces the normal run, and ParseFiles turns the remaining arguments into full paths or one
 * error text. Both are fed tables of plain argument lists and need no window.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using commandline::Early;

// The first of the two options decides, so "--version --help" gives Version, and file names in
// front of an option do not hide it.
TEST(CommandLine, HelpOrVersionBeforeTheEndOfOptionsWins)
{
    const struct {
        std::vector<std::string> args;
        Early early;
    } cases[] = {
        { {}, Early::Run }, { { "a.jpg", "b.jpg" }, Early::Run }, { { "--help" }, Early::Help },
        { { "a.jpg", "-h", "b.jpg" }, Early::Help }, { { "--version", "--help" }, Early::Version },
        { { "--", "--help" }, Early::Run }, // a file named --help
        { { "-help" }, Early::Run }, // not ours: an unknown option later
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(commandline::EarlyAction(c.args), c.early) << line;
    }
}

// Relative names get the folder put in front with "./" and "../" left in; a folder of "/" adds no
// second slash. An error leaves no files, even those accepted before it.
TEST(CommandLine, FilesKeepTheirOrderAndBecomeFullPathsUntidied)
{
    const struct {
        std::vector<std::string> args;
        std::string cwd;
        std::vector<std::string> files;
        std::string error;
    } cases[] = {
        { { "b.jpg", "/p/a.jpg", "./c.jpg", "../d.jpg" }, "/home/u",
            { "/home/u/b.jpg", "/p/a.jpg", "/home/u/./c.jpg", "/home/u/../d.jpg" }, "" },
        { { "a.jpg" }, "/", { "/a.jpg" }, "" },
        // "-" alone, and anything after "--", is a file.
        { { "-", "--", "-x.jpg", "--" }, "/w", { "/w/-", "/w/-x.jpg", "/w/--" }, "" },
        { { "a.jpg", "-x" }, "/w", {}, "unknown option '-x'" },
        { { "a.jpg", "--frobnicate" }, "/w", {}, "unknown option '--frobnicate'" },
        { { "" }, "/w", {}, "a file's name is empty" },
    };
    for (const auto& c : cases) {
        const commandline::Files got = commandline::ParseFiles(c.args, c.cwd);
        // The first argument labels a failure, so every case needs at least one.
        EXPECT_EQ(got.files, c.files) << c.args.front();
        EXPECT_EQ(got.error, c.error) << c.args.front();
    }
}

} // namespace
