/*
 * Runs the command line joiner through the shell and gathers its exit code and both outputs, and
 * builds the JPEG that a join should produce. RunCli makes each argument one shell word with
 * Quoted, sends the outputs to two files in the test's folder, reads them with Slurp and removes
 * them. ReferenceJoin works apart from the program, placing pixels with Put into a bitmap it then
 * encodes.
 */
#include "support/CliRunner.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

// An inner quote closes the string, is added escaped and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Outcome RunCli(const TempFolder& folder, const std::vector<std::string>& args, const std::string& input,
    const std::string& prefix, const std::string& program)
{
    // A join that hangs is ended, and fails its test, instead of the run.
    constexpr int kSeconds = 120;
    // The prefix stays unquoted so that the shell runs it as commands; KILL cannot be caught by a
    // hung program.
    std::string command = prefix + "timeout -s KILL " + std::to_string(kSeconds) + " "
        + Quoted(program.empty() ? std::string(PICMERGE_CLI) : program);
    for (const std::string& a : args)
        command += " " + Quoted(a);
    const std::string out = folder.Path(".out"), err = folder.Path(".err");
    command += " <" + Quoted(input) + " >" + Quoted(out) + " 2>" + Quoted(err);
    const int status = std::system(command.c_str());
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = Slurp(out);
    o.err = Slurp(err);
    // 128 + 9 = 137 is how an end by SIGKILL shows in an exit code.
    if (o.code == 128 + SIGKILL)
        o.err += "[picmerge-cli did not end within " + std::to_string(kSeconds) + " s]";
    std::remove(out.c_str());
    std::remove(err.c_str());
    return o;
}

namespace {
void Put(TBitmap& bitmap, int x, int y, TColor c)
{
    // Blue is stored first: 0x00112233 becomes the bytes 11, 22, 33.
    std::uint8_t* p = bitmap.ScanLine(y) + 3 * x;
    p[0] = static_cast<std::uint8_t>(c >> 16);
    p[1] = static_cast<std::uint8_t>(c >> 8);
    p[2] = static_cast<std::uint8_t>(c);
}
} // namespace

TBitmap BitmapOf(const ReferencePicture& picture)
{
    TBitmap bitmap(picture.width, picture.height);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            Put(bitmap, x, y, picture.At(x, y));
    return bitmap;
}

Bytes ReferenceJoin(const std::vector<TBitmap>& pictures)
{
    int width = 0, height = 0;
    for (const TBitmap& p : pictures) {
        width = std::max(width, p.Width());
        height += p.Height();
    }
    TBitmap joined(width, height);
    int top = 0;
    for (const TBitmap& p : pictures) {
        // Division rounds down: 7 columns on 10 leave 1 at the left, 2 at the right.
        const int left = (width - p.Width()) / 2;
        for (int y = 0; y < p.Height(); ++y)
            for (int x = 0; x < width; ++x) {
                const bool inside = x >= left && x < left + p.Width();
                Put(joined, x, top + y, inside ? p.Pixel(x - left, y) : 0x00FFFFFF);
            }
        top += p.Height();
    }
    return ReferenceEncoding(joined);
}
