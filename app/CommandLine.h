#pragma once

#include <string>
#include <vector>

// The program's command line: picmerge [FILE...], besides Qt's own options.
namespace commandline {

enum class Early { Run, Help, Version };

// Read before Qt starts, so that --help and --version need no display:
// either of them before "--" wins.
Early EarlyAction(const std::vector<std::string>& args);

struct Files {
    // Full paths, in the order given (relative ones taken from `cwd`).
    std::vector<std::string> files;
    // Why the command line cannot be used; empty when it can.
    std::string error;
};

// The arguments Qt left (its own options taken out), without the program's
// name. Anything else that begins with "-" is an unknown option, unless it
// follows "--".
Files ParseFiles(const std::vector<std::string>& args, const std::string& cwd);

// What --help prints.
extern const char* const kUsage;

} // namespace commandline
