#pragma once

// Runs picmerge-cli as scripts run it: a program with arguments, standard
// input from a file, and what it printed and returned.

#include "support/JpegFixtures.h"

#include <string>
#include <vector>

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

std::string Quoted(const std::string& text);
std::string Slurp(const std::string& path);

// Runs the command line joiner with `args`, standard input from `input`,
// after the shell command `prefix` (a ulimit, say); ended after 120 seconds.
// `program`: a copy of it elsewhere (beside the fake scanning worker).
Outcome RunCli(const TempFolder& folder, const std::vector<std::string>& args,
    const std::string& input = "/dev/null", const std::string& prefix = "", const std::string& program = "");

// A decoded picture as a 24-bit bitmap.
TBitmap BitmapOf(const ReferencePicture& picture);

// What joining `pictures` must give, made without the program: each centred
// on the widest (the odd column on the right), on white, top to bottom,
// encoded by libjpeg itself.
Bytes ReferenceJoin(const std::vector<TBitmap>& pictures);
