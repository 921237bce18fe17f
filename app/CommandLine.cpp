/*
 * Turns the words of a command line into an early answer or a list of full paths. EarlyAction is a
 * first pass that looks for the help and version words and lets everything else by; ParseFiles is
 * a second pass that refuses what it does not know. Neither looks at the disk or keeps state
 * between calls.
 */
#include "CommandLine.h"

namespace commandline {

const char* const kUsage
    = "Usage: picmerge [FILE...]\n"
      "Opens the window of 图片合并工具 (picture merge tool) and adds each JPEG FILE to\n"
      "its list, in the order given, as 从文件导入图片 adds a file: a file that is not a\n"
      "readable JPEG picture shows an error box and the others are still added; the\n"
      "last one added is shown.\n"
      "\n"
      "  -h, --help     show this text\n"
      "  --version      show the version\n"
      "  --             the arguments after it are files, even when they begin with -\n"
      "\n"
      "Qt's own options are taken as well, wherever they stand (-platform NAME,\n"
      "-style NAME, -reverse, ...); a file named like one is given as ./NAME.\n"
      "\n"
      "Keys in the window: Left or Page Up and Right or Page Down browse, Delete\n"
      "removes the picture shown, Ctrl+O imports a file, Ctrl+Shift+O scans, Ctrl+S\n"
      "joins the pictures. JPEG files dropped on the window are added too.\n";

Early EarlyAction(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        // Stopping here lets a file be called --help: "-- --help" gives Run.
        if (arg == "--")
            break;
        if (arg == "-h" || arg == "--help")
            return Early::Help;
        if (arg == "--version")
            return Early::Version;
    }
    return Early::Run;
}

Files ParseFiles(const std::vector<std::string>& args, const std::string& cwd)
{
    Files result;
    bool onlyFiles = false;
    for (const std::string& arg : args) {
        if (!onlyFiles && arg == "--") {
            // A second "--" is an ordinary name: "-- --" with cwd /home/u gives /home/u/--.
            onlyFiles = true;
        } else if (!onlyFiles && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" has size 1, so it passes this test and becomes a file in cwd.
            result.error = "unknown option '" + arg + "'";
            // An error never comes with a partial list.
            result.files.clear();
            return result;
        } else if (arg.empty()) {
            result.error = "a file's name is empty";
            result.files.clear();
            return result;
        } else {
            // Never tidied up: "link/../a.jpg" is not "a.jpg" when link is a
            // symbolic link.
            if (arg[0] == '/')
                result.files.push_back(arg);
            else
                result.files.push_back(cwd.ends_with('/') ? cwd + arg : cwd + "/" + arg);
        }
    }
    return result;
}

} // namespace commandline
