// The benchmark behind ./scripts/bench: generates its own inputs, then for
// each workload measures the codec floor (plain libjpeg, one thread), the
// window's own path through TForm1, picmerge-cli and, when installed, the
// vips command's join with one worker; then picmerge-cli's peak memory on
// pictures as wide as JPEG allows; then scanning from SANE's test device
// through the window's scan button (locally, over saned + net, a slow device,
// grey at 1200 dpi) and through picmerge-cli --scan, against scanimage
// --batch (and a libvips join) with the same settings. Every measurement runs in a process of
// its own, so that its peak memory is its own; medians of several runs.
// It prints; it never fails on a figure.

#include "app/Unit1.h"

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Image.h"
#include "platform/Modules.h"

#include "support/Saned.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// RunProgram copies this table for each program it starts, so what setenv has put into this
// process, such as SANE_CONFIG_DIR, reaches them too.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The clock is a steady one, so setting the system time during a run does not bend a figure. The
// result is negative when b is the earlier time.
double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// ---- Inputs ------------------------------------------------------------------

struct Workload {
    // Doubles as the folder of the pictures below inputs and as the word matched against the
    // WORKLOAD arguments.
    std::string name;
    std::string title;
    // Top to bottom order of the join. A path may stand in it more than once, as in the wide
    // stack.
    std::vector<std::string> files;
};

// Scrambles a number into texture without any state: the same input gives the same output in each
// run, so a picture made again has the same pixels. Both steps, the shifted xor and the
// multiplication by an odd number modulo 2^32, can be undone, so two different inputs never give
// the same result. Zero stays zero.
std::uint32_t Mix(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Asks `fill` for one row at a time, from the top down, and hands it straight to the encoder, so
// even a large picture costs one row of memory here. `fill` must write width bytes for grey and 3
// * width bytes, in RGB order, for colour. The row buffer is reused, so what `fill` leaves
// unwritten keeps the previous row's values.
void WriteJpeg(const std::string& path, int width, int height, bool grey,
    const std::function<void(int y, std::uint8_t* row)>& fill)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror(path.c_str());
        std::exit(1);
    }
    jpeg_compress_struct cinfo {};
    // The encoder keeps a pointer to this, so it has to live as long as cinfo. libjpeg's standard
    // handler prints a fatal error and exits the process.
    jpeg_error_mgr err {};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // The input's colour space has to be set before this call, which derives the file's own colour
    // space from it; the quality comes after, or the defaults would replace it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, grey ? 85 : 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * (grey ? 1 : 3));
    for (int y = 0; y < height; ++y) {
        fill(y, row.data());
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    // Writes out what the encoder still buffers, so the file may be closed only afterwards.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(out);
}

// A photo-like picture: smooth light and colour with fine texture.
void Photo(const std::string& path, int width, int height, std::uint32_t seed)
{
    WriteJpeg(path, width, height, false, [&](int y, std::uint8_t* row) {
        for (int x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            // Grain from 0 to 15, the same for the three channels of a pixel, so it changes the
            // brightness and not the hue. The seed goes into the number that is mixed, which gives
            // each picture its own grain.
            const std::uint32_t n = Mix(seed ^ static_cast<std::uint32_t>(y * 65537 + x)) & 15;
            // Stays within -40 and 40. The seed also shifts the wave by 0 to 6 radians, so
            // pictures with different seeds seldom share their light.
            const double wave = 40 * std::sin(6.0 * u + 3.0 * v + seed % 7) * std::cos(4.0 * v - 2.0 * u);
            // The terms are chosen to fit a byte: red reaches at most 110 + 90 + 40 + 15 = 255 and
            // blue falls no lower than 60 - 40 / 3, about 47. The clamp matters once one of these
            // numbers is changed, since converting a double outside the byte's range is undefined.
            row[3 * x] = static_cast<std::uint8_t>(std::clamp(110 + 90 * u + wave + n, 0.0, 255.0));
            row[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(90 + 100 * v - wave / 2 + n, 0.0, 255.0));
            row[3 * x + 2]
                = static_cast<std::uint8_t>(std::clamp(60 + 80 * (1 - u) + wave / 3 + n, 0.0, 255.0));
        }
    });
}

// A scanned A4 page at 150 dpi: paper, lines of text, a picture block when in colour.
void Page(const std::string& path, int number, bool grey)
{
    // 210 mm and 297 mm at 150 dots per 25.4 mm: 1240.2 and 1753.9, rounded.
    const int width = 1240, height = 1754;
    WriteJpeg(path, width, height, grey, [&](int y, std::uint8_t* row) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t n = Mix(static_cast<std::uint32_t>(number * 7919 + y * 4099 + x)) & 7;
            // Paper between 241 and 248, never quite white, as n runs from 0 to 7.
            int level = 245 + static_cast<int>(n) - 4;
            // Lines of text repeat every 36 rows, and the first 14 rows of each are inked: row 180
            // starts a line (180 % 36 = 0) and row 194 is already in the gap.
            const bool textLine = y > 150 && y < 1600 && (y % 36) < 14 && x > 120 && x < 1120;
            // Cells 9 pixels wide share one draw per line of text, and about one in five stays
            // blank, like the space between words. Within an inked cell, 5 of 9 pixels along a row
            // are dark, shifted by one each row, which makes slanted strokes with hard edges.
            if (textLine && (Mix(static_cast<std::uint32_t>(x / 9 + y / 36 * 131 + number)) % 5) != 0
                && ((x + y) % 9) < 5)
                level = 30 + static_cast<int>(n);
            const bool block = !grey && y > 300 && y < 700 && x > 640 && x < 1100;
            if (grey) {
                row[x] = static_cast<std::uint8_t>(level);
            } else if (block) {
                // The ramps stay inside a byte over the block's bounds: red runs from 200 down to
                // 86, green from 80 up to 213, and blue from 60 to 116. Widening the block needs
                // these checked again.
                row[3 * x] = static_cast<std::uint8_t>(200 - (x - 640) / 4);
                row[3 * x + 1] = static_cast<std::uint8_t>(80 + (y - 300) / 3);
                row[3 * x + 2] = static_cast<std::uint8_t>(60 + n * 8);
            } else {
                row[3 * x] = row[3 * x + 1] = static_cast<std::uint8_t>(level);
                // A little less blue than red and green, so that the paper is yellowish and a
                // colour page has some colour outside the block.
                row[3 * x + 2] = static_cast<std::uint8_t>(std::max(level - 6, 0));
            }
        }
    });
}

// Returns the workloads with their paths, and makes the pictures that are not there yet. A second
// call with the same folder makes nothing and just builds the same lists, which is how main gets
// them after a child has done the work.
std::vector<Workload> MakeInputs(const std::string& folder)
{
    std::vector<Workload> all;
    // Creates the workload's folder as a side effect, so the writer can open the path at once. The
    // number has two digits: picture 3 of photos40 is /photos40/03.jpg below the folder.
    auto file = [&](const std::string& workload, int i) {
        fs::create_directories(folder + "/" + workload);
        char name[64];
        std::snprintf(name, sizeof name, "/%s/%02d.jpg", workload.c_str(), i);
        return folder + name;
    };
    // Each picture made once, from its number, and kept for later runs.
    const struct {
        const char* name;
        const char* title;
        int count;
        std::function<void(const std::string& path, int i)> make;
    } kinds[] = {
        { "photos40", "40 photos ~800x600", 40,
            [](const std::string& path, int i) {
                // Widths go through 800, 784, 768, 752 and 736 and heights through 600, 592 and
                // 584, so the join has to centre narrower pictures and fill their margins. Seeds 1
                // to 40 stay clear of the large photos' seeds, which start at 100.
                Photo(path, 800 - (i % 5) * 16, 600 - (i % 3) * 8, static_cast<std::uint32_t>(i + 1));
            } },
        { "photos12", "12 photos ~4000x3000", 12,
            [](const std::string& path, int i) {
                // Widths 3977, 3940, 3903 and 3866 leave rows that do not end on a whole 8-pixel
                // block, and some margins that cannot be split evenly.
                Photo(path, 3977 - (i % 4) * 37, 3000 + (i % 3) * 23, static_cast<std::uint32_t>(100 + i));
            } },
        { "a4pages", "37 A4 pages at 150 dpi, colour and grey", 37,
            [](const std::string& path, int i) { Page(path, i, i % 3 == 1); } },
    };
    for (const auto& kind : kinds) {
        Workload w { kind.name, kind.title, {} };
        for (int i = 0; i < kind.count; ++i) {
            const std::string path = file(w.name, i);
            // Looks at the path alone. After a change to a recipe, the kept pictures have to be
            // deleted before the new recipe shows.
            if (!fs::exists(path))
                kind.make(path, i);
            w.files.push_back(path);
        }
        all.push_back(w);
    }
    return all;
}

// Joins as wide as JPEG allows, for picmerge-cli's memory alone: one picture
// 65500 x 8, and a stack of 65500-wide pictures with two photos among them.
std::vector<Workload> MakeWideInputs(const std::string& folder, const std::vector<Workload>& others)
{
    // `others` needs a first workload with at least two files: its pictures 0 and 1 become the two
    // photos of the stack. 65500 is the largest side libjpeg takes.
    fs::create_directories(folder + "/wide");
    const std::string thin = folder + "/wide/65500x8.jpg", band = folder + "/wide/65500x64.jpg";
    if (!fs::exists(thin))
        Photo(thin, 65500, 8, 500);
    if (!fs::exists(band))
        Photo(band, 65500, 64, 501);
    // Both workloads carry the same name, so the word "wide" on the command line selects them
    // together.
    Workload one { "wide", "one picture 65500x8", { thin } };
    Workload stack { "wide", "12 pictures 65500x64, one 65500x8 and two photos", {} };
    for (int i = 0; i < 12; ++i)
        stack.files.push_back(band);
    // The order matters, as the second insertion counts the first. The twelve bands end up as
    // four, the photo at index 4, four more, the thin picture at index 9, four more, and the other
    // photo last: 15 entries from 12 + 3.
    stack.files.insert(stack.files.begin() + 4, others.front().files[0]);
    stack.files.insert(stack.files.begin() + 9, thin);
    stack.files.push_back(others.front().files[1]);
    return { one, stack };
}

// ---- Measuring in a process of its own ---------------------------------------

using Figures = std::map<std::string, double>;

// Runs `body` in a child; returns what it reported and its peak memory.
Figures InChild(const std::function<Figures()>& body)
{
    // The figures come back as text through this pipe, because nothing `body` changes in the
    // child's memory reaches this process. That separation is also what lets each round start with
    // an empty list of pictures.
    int channel[2];
    if (::pipe(channel) != 0)
        std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        const Figures figures = body();
        std::string text;
        // One line per figure, the key, a space and the value, for instance "decode 0.512000". The
        // reader splits at the first space and at the line's end, so a key may hold neither.
        for (const auto& [k, v] : figures)
            text += k + " " + std::to_string(v) + "\n";
        if (::write(channel[1], text.data(), text.size()) < 0)
            _exit(1);
        // Ends without the normal exit work: the child also has a copy of this process's unflushed
        // output, which would otherwise be printed twice.
        _exit(0);
    }
    ::close(channel[1]);
    // The writing end was closed on this side just above. While it stayed open, read would never
    // report the end of the data and the loop below would hang.
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Read to the end before the child is waited for. The other way round, a child with more text
    // than the pipe holds would block in its write, and both would wait for ever.
    while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Figures figures;
    std::size_t at = 0;
    // Takes one line at a time: for "decode 0.512000" the key is what stands before the space and
    // the number what follows it. With no text at all the loop does not run and just the figures
    // added below are returned.
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        const std::size_t space = line.find(' ');
        figures[line.substr(0, space)] = std::stod(line.substr(space + 1));
        at = end + 1;
    }
    // Covers a child ended by a signal as well as one that exits with an error, such as libjpeg's
    // handler or WriteJpeg giving up. Figures that arrived before are kept beside the mark.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        figures["failed"] = 1;
    // Linux reports the peak in KiB, hence the division by 1024. These two keys are set last, so a
    // `body` that reported them itself would be overruled.
    figures["peak_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    figures["cpu"] = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return figures;
}

// Bounds the programs started by RunProgram; a child of InChild is not under this limit.
constexpr int kProgramSeconds = 120;

// Starts a program, looked up in PATH when its name has no slash, and returns its wall time,
// processor time and peak memory under the same keys as the other figures. Its own start is part
// of the total. It prints nothing that reaches the report, so success is judged by the exit
// status.
Figures RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::vector<char*> argv;
    // The pointers borrow the strings of `args`, which stay in place until the program has been
    // started.
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    // Collected in a second pass, after the last string has been added: a growing vector moves its
    // strings, and pointers taken earlier would dangle.
    std::vector<char*> envp;
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Its chatter (scanimage's, page by page) is not the benchmark's.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    // A program that could not be started has no times, and the result holds nothing but the mark.
    if (spawned != 0)
        return { { "failed", 1 } };
    // Bounded: saned serving the test device has been seen to hang for ever,
    // its single thread waiting on a lock nobody would let go of (a reader
    // thread cancelled while it held it, most likely), and scanimage with
    // it. Waited for through a process descriptor, woken the moment the
    // program ends.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd watch { ended, POLLIN, 0 };
    // poll gives 0 just when the time is up. Where the kernel offers no process descriptor,
    // `ended` is negative, this stays false and the wait below has no limit.
    const bool timedOut = ended >= 0 && ::poll(&watch, 1, kProgramSeconds * 1000) == 0;
    if (timedOut) {
        std::fprintf(stderr, "%s still running after %d s: ended\n", argv[0], kProgramSeconds);
        ::kill(pid, SIGKILL);
    }
    if (ended >= 0)
        ::close(ended);
    // The program is waited for after a kill too, which takes away the zombie and still gives its
    // usage. A killed program did not exit by itself, so it is marked as failed below.
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Figures f;
    // Taken after the wait, so it covers the program's whole life.
    f["total"] = Seconds(start, Clock::now());
    f["cpu"] = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    f["peak_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        f["failed"] = 1;
    return f;
}

// ---- The floor: plain libjpeg, one thread -----------------------------------

struct Decoded {
    int width = 0, height = 0;
    bool grey = false;
    std::vector<std::uint8_t> pixels; // top-down rows: BGR, or palette indexes
    // Filled for grey pictures alone, up to the number of colours libjpeg reports: the brightness
    // that each index stands for.
    std::uint8_t palette[256] = {};
};

// Gives the whole file, or an empty vector when it cannot be opened or comes up short.
std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    std::vector<std::uint8_t> bytes;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return bytes;
    std::fseek(in, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(std::ftell(in)));
    std::fseek(in, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size())
        bytes.clear();
    std::fclose(in);
    return bytes;
}

// The settings the program's output is bound to: the float DCT, block
// smoothing, greyscale through libjpeg's own 236-level quantizer.
Decoded FloorDecode(const std::string& path)
{
    // The file is read whole first and decoded from memory. The decoder does not copy it, so
    // `bytes` has to stay until decompression is finished. Reading counts as part of the decode
    // time.
    const std::vector<std::uint8_t> bytes = ReadFile(path);
    Decoded d;
    jpeg_decompress_struct cinfo {};
    jpeg_error_mgr err {};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Reading the header sets the defaults, and starting the decompression fixes the choices, so
    // all of these belong between the two.
    cinfo.dct_method = JDCT_FLOAT;
    cinfo.do_block_smoothing = TRUE;
    d.grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    if (d.grey) {
        cinfo.quantize_colors = TRUE;
        cinfo.desired_number_of_colors = 236;
    } else {
        // Blue first, the order in which Floor's encoder takes its rows, so a colour row can be
        // copied to the canvas without touching its bytes.
        cinfo.out_color_space = JCS_EXT_BGR;
    }
    jpeg_start_decompress(&cinfo);
    d.width = static_cast<int>(cinfo.output_width);
    d.height = static_cast<int>(cinfo.output_height);
    // A grey pixel is one index, a colour pixel three bytes, and rows follow each other without
    // padding.
    const std::size_t rowBytes = static_cast<std::size_t>(d.width) * (d.grey ? 1 : 3);
    d.pixels.resize(rowBytes * static_cast<std::size_t>(d.height));
    if (d.grey)
        for (int i = 0; i < cinfo.actual_number_of_colors; ++i)
            d.palette[i] = cinfo.colormap[0][i];
    // The decoder may deliver fewer rows than asked for. It moves output_scanline itself, and the
    // row pointers are worked out again from it each time, so no row is skipped or written twice.
    // At row 1752 of 1754, two rows are asked for.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[4];
        const JDIMENSION n = std::min<JDIMENSION>(4, cinfo.output_height - cinfo.output_scanline);
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = d.pixels.data() + (cinfo.output_scanline + i) * rowBytes;
        jpeg_read_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return d;
}

// Does the same join in the plainest way: decode everything, lay it out on one full canvas, then
// encode and write. The three times are split at t1 and t2, so that the window's import can be set
// against decoding alone and its merge against encoding and writing alone.
Figures Floor(const Workload& w, const std::string& out)
{
    Figures f;
    auto t0 = Clock::now();
    std::vector<Decoded> pictures;
    for (const std::string& path : w.files)
        pictures.push_back(FloorDecode(path));
    auto t1 = Clock::now();
    int width = 0;
    std::size_t height = 0;
    for (const Decoded& d : pictures) {
        width = std::max(width, d.width);
        height += static_cast<std::size_t>(d.height);
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    // White from the start, so the margins beside narrower pictures need no further work.
    std::vector<std::uint8_t> canvas(rowBytes * height, 0xFF);
    std::size_t y = 0;
    for (const Decoded& d : pictures) {
        // Halved in whole pixels before it becomes bytes, or the colours could slip by a channel.
        // For a canvas of 3977 and a picture of 3940, 37 pixels are left over: 18 go to the left
        // and 19 to the right.
        const std::size_t left = static_cast<std::size_t>((width - d.width) / 2) * 3;
        for (int r = 0; r < d.height; ++r, ++y) {
            std::uint8_t* dst = canvas.data() + y * rowBytes + left;
            if (!d.grey) {
                std::memcpy(dst, d.pixels.data() + static_cast<std::size_t>(r) * d.width * 3,
                    static_cast<std::size_t>(d.width) * 3);
                continue;
            }
            const std::uint8_t* src = d.pixels.data() + static_cast<std::size_t>(r) * d.width;
            // The index becomes a brightness and is repeated three times, which keeps a grey page
            // neutral in the colour join.
            for (int x = 0; x < d.width; ++x)
                dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = d.palette[src[x]];
        }
    }
    auto t2 = Clock::now();
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr err {};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // Starting from null makes libjpeg allocate the output and enlarge it as needed. The pointer
    // and the size are final once compression is finished, and the memory is then the caller's to
    // free.
    unsigned char* encoded = nullptr;
    unsigned long encodedSize = 0;
    jpeg_mem_dest(&cinfo, &encoded, &encodedSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    // Set after the defaults, which would put the usual integer method back.
    cinfo.dct_method = JDCT_FLOAT;
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[16];
        // Sixteen rows at a time, the height of one row of blocks when colour is stored at half
        // resolution, as libjpeg's defaults do. The last call takes what is left.
        const JDIMENSION n = std::min<JDIMENSION>(16, cinfo.image_height - cinfo.next_scanline);
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = canvas.data() + (cinfo.next_scanline + i) * rowBytes;
        jpeg_write_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Flushed to the disk, as the program flushes a file before it takes the
    // old one's place.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A write may take just part of the data, so `done` counts what has gone out and the next
    // write starts there. A failed open skips the loop.
    for (unsigned long done = 0; fd >= 0 && done < encodedSize;) {
        const ssize_t n = ::write(fd, encoded + done, encodedSize - done);
        if (n <= 0)
            break;
        done += static_cast<unsigned long>(n);
    }
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    std::free(encoded);
    // Taken after the flush, so the disk's share is in encode_write.
    auto t3 = Clock::now();
    f["decode"] = Seconds(t0, t1);
    f["canvas"] = Seconds(t1, t2);
    f["encode_write"] = Seconds(t2, t3);
    f["width"] = width;
    f["height"] = static_cast<double>(height);
    f["file_mib"] = static_cast<double>(encodedSize) / (1 << 20);
    return f;
}

// ---- The window ----------------------------------------------------------------

// The toolkit's application, timing every event it hands out: the longest
// time the window's thread was away from its event loop, and the one event
// in which the list of pictures reached `target` (the window taking in a
// batch). Nested event loops count as part of the event that opened them.
class TimedApplication : public QApplication {
public:
    // Qt keeps the reference to argc for its whole life, so the caller's variable must outlive
    // this object.
    TimedApplication(int& argc, char** argv)
        : QApplication(argc, argv)
    {
    }
    bool notify(QObject* receiver, QEvent* event) override
    {
        // An event handed out while another is being handled is passed on untimed. Its time is
        // already within the outer one's, and timing it again would report a part as if it were a
        // stall of its own.
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        const auto start = Clock::now();
        // Read before the event is handled, to tell the event that fills the list from later ones
        // that merely find it full.
        const std::int32_t before = PictureCount;
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        const double took = Seconds(start, Clock::now());
        if (timing)
            longest = std::max(longest, took);
        // True for the event that crosses the target: with a target of 10, one that takes the list
        // from 0 to 10 or from 9 to 10. `reached` is how long that event took, and `reachedAt`
        // when it ended.
        if (target > 0 && before < target && PictureCount >= target) {
            reached = took;
            reachedAt = Clock::now();
            if (waiting)
                waiting->quit();
        }
        return handled;
    }

    // Off by default, so building the window and filling in the dialog do not count as stalls.
    bool timing = false;
    // Zero means that no event is watched for.
    std::int32_t target = 0;
    double longest = 0;
    // Stays negative until the target has been reached.
    double reached = -1;
    Clock::time_point reachedAt {};
    // Ended the moment the list reaches `target`.
    QEventLoop* waiting = nullptr;

private:
    int depth_ = 0;
};

// The program as it starts: the toolkit, the application object and its
// window; `prepare` runs once the toolkit is up, before the window exists.
class ProgramWindow {
public:
    explicit ProgramWindow(const std::function<void()>& prepare = {})
        : qt_(argc_, argv_)
    {
        if (prepare)
            prepare();
        // The order follows the members and main: the toolkit is up, then the application object
        // is initialised, then the window is made.
        application_.Initialize();
        form = new TForm1();
    }
    // Runs before the members are destroyed, so the window is gone while its QApplication still
    // exists, as widgets require.
    ~ProgramWindow() { delete form; }
    ProgramWindow(const ProgramWindow&) = delete;
    ProgramWindow& operator=(const ProgramWindow&) = delete;

    TForm1* form = nullptr;
    TimedApplication& Qt() { return qt_; }

private:
    // Members are built in the order in which they are declared. The arguments have to stand above
    // qt_, whose constructor reads them, and qt_ above the application object.
    int argc_ = 1;
    char name_[16] = "picmerge_bench";
    char* argv_[2] = { name_, nullptr };
    TimedApplication qt_;
    TApplication application_;
};

Figures Window(const Workload& w, const std::string& out)
{
    ProgramWindow program;
    TForm1* form = program.form;
    Figures f;
    // Counts the open dialogs answered so far: click i gets file i.
    std::size_t next = 0;
    Clock::time_point dialogShown {}, nameGiven {};
    // Answers both dialogs in the user's place. It holds references to this function's variables,
    // so it is taken away again before the function returns.
    TFileDialog::SetAnswerer([&](const TFileDialog& dialog) -> std::optional<std::string> {
        if (dialog.DialogKind() == TFileDialog::Kind::Open)
            return w.files[next++];
        // The two times are taken back to back, and what lies between them is in neither figure: a
        // real user's thinking is not the program's work.
        dialogShown = Clock::now();
        nameGiven = Clock::now();
        return out;
    });
    const auto t0 = Clock::now();
    // click runs the button's handler before it returns, so when the loop ends every import has
    // been tried and t1 closes the import time.
    for (std::size_t i = 0; i < w.files.size(); ++i)
        form->Button1->click();
    const auto t1 = Clock::now();
    // Summed before the merge, from the pictures as the window holds them. main adds it to the
    // memory the window is allowed.
    std::size_t held = 0;
    for (TImage* holder : Pictures)
        held += holder->Picture().ImageSize();
    const std::int32_t count = PictureCount;
    form->Button2->click();
    const auto t2 = Clock::now();
    f["import"] = Seconds(t0, t1);
    f["click_to_dialog"] = Seconds(t1, dialogShown);
    f["name_to_file"] = Seconds(nameGiven, t2);
    // What the user waits for: from the click until the dialog is up, and from the name until the
    // file is there.
    f["merge_wait"] = Seconds(t1, dialogShown) + Seconds(nameGiven, t2);
    f["held_mib"] = static_cast<double>(held) / (1 << 20);
    f["pictures"] = count;
    struct stat st { };
    // A negative size tells that no file was written.
    f["file_mib"] = ::stat(out.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / (1 << 20) : -1;
    TFileDialog::SetAnswerer(nullptr);
    return f;
}

// ---- Scanning ------------------------------------------------------------------

// One workload of SANE's test device: what its test.conf says, and the same
// settings for scanimage, the window's dialog and picmerge-cli.
struct ScanSetup {
    std::string title;
    // Above 1 it also selects the feeder, both in scanimage's arguments and in the window's
    // dialog.
    int pages = 10; // the feeder's stack; 1 is the flatbed
    bool colour = true;
    int resolution = 300;
    // Extra lines of test.conf (a slow device).
    std::string conf;
    // Page size in MiB, as the window holds it: 24-bit rows, or a grey
    // page's 8-bit rows as scanned.
    double PageMib() const
    {
        // The test page is 200 mm square. At 300 dpi that is 2362.2, so 2362 pixels a side; a
        // colour row of 7086 bytes is padded to a multiple of 4, 7088, and 7088 * 2362 bytes are
        // about 16.0 MiB. A grey page at 1200 dpi has 9449 pixels a side, rows of 9452 bytes and
        // about 85 MiB.
        const double pixels = std::floor(200.0 / 25.4 * resolution + 0.5);
        const double stride = std::ceil(pixels * (colour ? 3 : 1) / 4) * 4;
        return stride * pixels / (1 << 20);
    }
};

std::string TestConf(const ScanSetup& setup)
{
    // The 200 mm here must agree with the -x and -y given to scanimage and with PageMib, or the
    // two sides would scan different areas. The setup's extra lines come last.
    return "number_of_devices 1\nmode " + std::string(setup.colour ? "Color" : "Gray") + "\nresolution "
        + std::to_string(setup.resolution) + "\ntest-picture \"Color pattern\"\n"
        + "geometry_max 200.0\nbr_x 200.0\nbr_y 200.0\n" + setup.conf;
}

std::string MakeSaneFolder(const std::string& folder, const ScanSetup& setup)
{
    // Makes a configuration in which SANE knows its test device and no other, so scanners attached
    // to the machine cannot slow the search for devices. An existing folder's files are written
    // afresh. The path returned is meant for SANE_CONFIG_DIR.
    fs::create_directories(folder);
    std::FILE* dll = std::fopen((folder + "/dll.conf").c_str(), "w");
    std::fputs("test\n", dll);
    std::fclose(dll);
    std::FILE* conf = std::fopen((folder + "/test.conf").c_str(), "w");
    std::fputs(TestConf(setup).c_str(), conf);
    std::fclose(conf);
    return folder;
}

std::vector<std::string> ScanimageArguments(const ScanSetup& setup, const std::string& pattern)
{
    // scanimage puts the page number in place of %d in the pattern. The two batch arguments must
    // stay at positions 1 and 2, because the slow device's measurement cuts them out by position.
    return { "scanimage", "--batch=" + pattern, "--batch-count=" + std::to_string(setup.pages), "--source",
        setup.pages > 1 ? "Automatic Document Feeder" : "Flatbed", "--mode", setup.colour ? "Color" : "Gray",
        "--resolution", std::to_string(setup.resolution), "-l", "0", "-t", "0", "-x", "200", "-y", "200",
        "--format=pnm" };
}

// From 扫描 to the last picture in the window's list; the longest time the
// window's thread was away from its event loop meanwhile, and how long it
// took the pages in (the event in which the list got its last page).
Figures WindowScan(
    const std::string& libraryFolder, const std::string& settings, const ScanSetup& setup, int settleMs)
{
    ProgramWindow program([&] {
        // Set before the window exists, so that the settings it reads and writes are this round's
        // own and not those of the user who runs the benchmark.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.c_str());
        SetDllDirectory(libraryFolder.c_str());
    });
    TForm1* form = program.form;
    Figures f;
    form->Button6->click();
    // The widgets are found by their object names, so renaming one in the dialog makes this round
    // fail.
    auto* dialog = form->findChild<QDialog*>("SourceDialog");
    auto* scan = dialog ? dialog->findChild<QPushButton*>("scanButton") : nullptr;
    if (!scan || !QTest::qWaitFor([scan] { return scan->isEnabled(); }, 30000)) {
        f["failed"] = 1;
        return f;
    }
    // A text that is not in the list leaves the choice as it was, without an error.
    const auto choose = [dialog](const char* name, const char* text) {
        auto* combo = dialog->findChild<QComboBox*>(name);
        if (combo && combo->findText(text) >= 0)
            combo->setCurrentIndex(combo->findText(text));
    };
    // Source and mode read the device again: 扫描 is ready once that is done.
    const auto ready = [scan] { return QTest::qWaitFor([scan] { return scan->isEnabled(); }, 30000); };
    // Source first, then mode, then resolution, with a wait after each of the first two: a choice
    // made while the device is being read again could be lost.
    choose("sourceCombo", setup.pages > 1 ? "自动进纸器" : "平板");
    const bool sourceSet = ready();
    choose("modeCombo", setup.colour ? "彩色" : "灰度");
    if (!sourceSet || !ready()) {
        f["failed"] = 1;
        return f;
    }
    choose("resolutionCombo", std::to_string(setup.resolution).c_str());
    // Sleeps without handling events, so the process is truly idle in the meantime.
    if (settleMs > 0)
        usleep(static_cast<useconds_t>(settleMs) * 1000);
    TimedApplication& qt = program.Qt();
    // Both set before the click, so that no page can arrive unwatched.
    qt.target = setup.pages;
    qt.timing = true;
    // Waited for in an event loop of the toolkit's, as the program runs:
    // a wait that polls and sleeps between looks would hold the window's
    // thread from the batch's end for up to its sleep.
    QEventLoop waiting;
    // Ten minutes, after which the loop ends and the page count below decides whether the round
    // failed.
    QTimer::singleShot(600000, &waiting, &QEventLoop::quit);
    qt.waiting = &waiting;
    const auto t0 = Clock::now();
    scan->click();
    // If the click itself already filled the list, there is nothing left to end the loop early:
    // quit has no effect on a loop that is not running.
    if (PictureCount < setup.pages)
        waiting.exec();
    // `waiting` is destroyed at the end of this function, and the application must not keep a
    // pointer to it.
    qt.waiting = nullptr;
    // Too many pages are as wrong as too few.
    if (PictureCount != setup.pages)
        f["failed"] = 1;
    // reachedAt holds a real time just when the list filled up. A failed round is measured up to
    // now instead.
    f["total"] = Seconds(t0, f.count("failed") ? Clock::now() : qt.reachedAt);
    qt.timing = false;
    f["pictures"] = PictureCount;
    f["longest_stall"] = qt.longest;
    f["take_in"] = qt.reached;
    std::size_t held = 0;
    for (TImage* holder : Pictures)
        held += holder->Picture().ImageSize();
    f["held_mib"] = static_cast<double>(held) / (1 << 20);
    return f;
}

// Memory of the process before any picture: Qt, fonts, the window.
Figures WindowBaseline()
{
    // Has nothing to report itself: the figure wanted is the peak memory that InChild adds.
    const ProgramWindow program;
    return {};
}

// Takes its own copy, since sorting changes it. With 3 values it gives the second, with 4 the
// third, without averaging, so the result is always a value that was measured. No values give 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Gathers the rounds of one measurement key by key. A round that lacks a key adds nothing to it,
// so a key's median can rest on fewer rounds than were run.
struct Series {
    std::map<std::string, std::vector<double>> values;
    void Add(const Figures& f)
    {
        for (const auto& [k, v] : f)
            values[k].push_back(v);
    }
    double operator[](const std::string& key) const
    {
        // Looked up with find, as the map's own brackets would add the missing key. A figure never
        // reported reads as 0.
        auto it = values.find(key);
        return it == values.end() ? 0 : Median(it->second);
    }
    // A single failed round marks the whole series.
    bool Failed() const { return values.count("failed") != 0; }
};

bool HaveProgram(const std::string& name)
{
    // The shell's own lookup: its exit status is 0 when the program is found.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

const char* Mark(bool met)
{
    return met ? "met" : "NOT met";
}

// One setup's rounds: the window (locally, or through saned and the net
// backend when `net`), then scanimage --batch for the same pages.
struct ScanRounds {
    Series window, scanimage;
};

// Takes turns, one scan by the window and one by scanimage in each round, so that a change in the
// machine's load falls on both. Settings and pages are cleared each time, so no round starts from
// what the one before chose or wrote.
ScanRounds RunScanRounds(const std::string& folder, const std::string& library, int runs,
    const ScanSetup& setup, const std::string& configDir, int settleMs = 0)
{
    ScanRounds rounds;
    // Inherited by the forked window and by scanimage alike, so both see the same device. It stays
    // set after the return until the next setup replaces it.
    setenv("SANE_CONFIG_DIR", configDir.c_str(), 1);
    for (int r = 0; r < runs; ++r) {
        const std::string settings = folder + "/settings-" + std::to_string(r);
        fs::remove_all(settings);
        rounds.window.Add(InChild([&] { return WindowScan(library, settings, setup, settleMs); }));
        const std::string pages = folder + "/scanimage";
        fs::remove_all(pages);
        fs::create_directories(pages);
        if (settleMs > 0)
            usleep(static_cast<useconds_t>(settleMs) * 1000);
        rounds.scanimage.Add(RunProgram(ScanimageArguments(setup, pages + "/p%d.pnm")));
    }
    return rounds;
}

void ScanWorkloads(const std::string& folder, const std::string& cli, int runs, double base, bool vips)
{
    // The window is pointed to the folder picmerge-cli lies in for its libraries.
    const std::string library = fs::path(cli).parent_path().string();
    const ScanSetup colour { "10 colour pages at 300 dpi (feeder)", 10, true, 300, "" };

    // Locally.
    {
        std::printf(
            "\n== %s from SANE's test device, %.1f MiB a page\n", colour.title.c_str(), colour.PageMib());
        const ScanRounds r
            = RunScanRounds(folder, library, runs, colour, MakeSaneFolder(folder + "/sane", colour));
        const double ratio = r.window["total"] / r.scanimage["total"];
        // Memory grows with the pages and little else: 10 pages of about 16 MiB and 40 MiB of room
        // come to some 200 MiB over the empty window.
        const double allowed = base + colour.pages * colour.PageMib() + 40;
        std::printf("  window: 扫描 -> %d pictures   %.3f s (take-in %.3f s, longest stall %.3f s)%s\n",
            colour.pages, r.window["total"], r.window["take_in"], r.window["longest_stall"],
            r.window.Failed() ? "  [FAILED]" : "");
        std::printf("  scanimage --batch            %.3f s (cpu %.3f s)%s   window/scanimage = %.2fx (goal "
                    "<= 1.10x: %s)\n",
            r.scanimage["total"], r.scanimage["cpu"], r.scanimage.Failed() ? "  [FAILED]" : "", ratio,
            Mark(ratio <= 1.10));
        std::printf(
            "  window peak                  %.0f MiB (window %.0f + pages %.0f + 40 = %.0f MiB: %s)\n",
            r.window["peak_mib"], base, colour.pages * colour.PageMib(), allowed,
            Mark(r.window["peak_mib"] <= allowed));
        std::fflush(stdout);
    }

    // The same after 3 s with nothing running: long enough for a hypervisor
    // that takes back free memory (free page reporting, after about 2 s) to
    // have taken what the last round let go of, so fresh memory costs its
    // most. Each side waits before its scan.
    {
        constexpr int kSettleMs = 3000;
        std::printf("\n== The same, each scan after %d s idle\n", kSettleMs / 1000);
        const ScanRounds r = RunScanRounds(
            folder, library, runs, colour, MakeSaneFolder(folder + "/sane", colour), kSettleMs);
        const double ratio = r.window["total"] / r.scanimage["total"];
        std::printf("  window: 扫描 -> %d pictures   %.3f s%s\n", colour.pages, r.window["total"],
            r.window.Failed() ? "  [FAILED]" : "");
        std::printf(
            "  scanimage --batch            %.3f s%s   window/scanimage = %.2fx (goal <= 1.10x: %s)\n",
            r.scanimage["total"], r.scanimage.Failed() ? "  [FAILED]" : "", ratio, Mark(ratio <= 1.10));
        std::fflush(stdout);
    }

    // Through saned and the net backend on this machine.
    {
        std::printf("\n== The same over saned + net (127.0.0.1)\n");
        SanedSetup setup;
        setup.testConf = TestConf(colour);
        // Lives to the end of this block, past the rounds that talk to it.
        Saned saned(setup);
        if (saned.Start() != Saned::Outcome::Started) {
            std::printf("  saned did not start: %s\n", saned.Message().c_str());
        } else {
            const ScanRounds r = RunScanRounds(folder, library, runs, colour, saned.ClientConfigDir());
            const double ratio = r.window["total"] / r.scanimage["total"];
            std::printf("  window: 扫描 -> %d pictures   %.3f s (take-in %.3f s)%s\n", colour.pages,
                r.window["total"], r.window["take_in"], r.window.Failed() ? "  [FAILED]" : "");
            std::printf(
                "  scanimage --batch            %.3f s%s   window/scanimage = %.2fx (goal <= 1.10x: %s)\n",
                r.scanimage["total"], r.scanimage.Failed() ? "  [FAILED]" : "", ratio, Mark(ratio <= 1.10));
        }
        std::fflush(stdout);
    }

    // A slow device: one page from the flatbed taking about 2 s.
    {
        const ScanSetup slow { "one colour page at 300 dpi from a slow device (flatbed, ~2 s)", 1, true, 300,
            "read-limit true\nread-limit-size 65536\nread-delay true\nread-delay-duration 25000\n" };
        std::printf("\n== %s\n", slow.title.c_str());
        const ScanRounds r
            = RunScanRounds(folder, library, runs, slow, MakeSaneFolder(folder + "/sane-slow", slow));
        // scanimage's own start (SANE, the device, its options) is not part
        // of the page: the window's clock starts at 扫描, with all that done.
        Series setupOnly;
        for (int i = 0; i < runs; ++i) {
            std::vector<std::string> args = ScanimageArguments(slow, folder + "/unused%d.pnm");
            // Removes the batch pattern and the batch count, positions 1 and 2. With -n, scanimage
            // opens the device, sets the options and ends without scanning.
            args.erase(args.begin() + 1, args.begin() + 3);
            args.push_back("-n");
            setupOnly.Add(RunProgram(args));
        }
        // With scanimage at 3.5 s, of which 1.0 s is its start, the page takes 2.5 s. A window
        // that needs 2.55 s then has the picture in its list 50 ms after the page's end, which
        // meets the goal.
        const double page = r.scanimage["total"] - setupOnly["total"];
        const double after = r.window["total"] - page;
        std::printf("  window (from 扫描) %.3f s; scanimage %.3f s, of which %.3f s before the page: the "
                    "picture is in"
                    " the list %.0f ms after the page's end (take-in %.0f ms; goal <= 100 ms: %s)%s\n",
            r.window["total"], r.scanimage["total"], setupOnly["total"], 1000 * after,
            1000 * r.window["take_in"], Mark(after <= 0.100),
            r.window.Failed() || r.scanimage.Failed() ? "  [FAILED]" : "");
        std::fflush(stdout);
    }

    // Grey pages at 1200 dpi: the window's thread taking them in.
    {
        const ScanSetup grey { "10 grey pages at 1200 dpi (feeder)", 10, false, 1200, "" };
        std::printf("\n== %s, %.0f MiB a page as the window holds it\n", grey.title.c_str(), grey.PageMib());
        const ScanRounds r
            = RunScanRounds(folder, library, runs, grey, MakeSaneFolder(folder + "/sane-grey", grey));
        std::printf("  window: 扫描 -> %d pictures   %.3f s   scanimage --batch %.3f s   = %.2fx%s\n",
            grey.pages, r.window["total"], r.scanimage["total"], r.window["total"] / r.scanimage["total"],
            r.window.Failed() ? "  [FAILED]" : "");
        // The goal grows with the batch: 10 pages at 50 ms allow one stall of 0.5 s, since the
        // event that takes in a batch may handle the whole of it.
        std::printf("  batch end -> last picture (take-in) %.3f s; longest stall of the event loop %.3f s"
                    " (goal <= 50 ms a page, %.3f s: %s)\n",
            r.window["take_in"], r.window["longest_stall"], 0.050 * grey.pages,
            Mark(r.window["longest_stall"] <= 0.050 * grey.pages));
        const double allowed = base + grey.pages * grey.PageMib() + 40;
        std::printf(
            "  window peak                  %.0f MiB (window %.0f + pages %.0f + 40 = %.0f MiB: %s)\n",
            r.window["peak_mib"], base, grey.pages * grey.PageMib(), allowed,
            Mark(r.window["peak_mib"] <= allowed));
        std::fflush(stdout);
    }

    // picmerge-cli --scan against scanimage, a libvips join and fsync.
    {
        std::printf("\n== picmerge-cli --scan of the %s -> one JPEG\n", colour.title.c_str());
        // Needed because this part does not go through RunScanRounds, and the variable still names
        // the folder of the grey pages.
        setenv("SANE_CONFIG_DIR", MakeSaneFolder(folder + "/sane", colour).c_str(), 1);
        const std::string out = folder + "/out";
        fs::create_directories(out);
        Series cmd, chain;
        for (int r = 0; r < runs; ++r) {
            cmd.Add(RunProgram({ cli, "-o", out + "/scan-cli.jpg", "--scan", "--source", "feeder", "--mode",
                "colour", "--resolution", std::to_string(colour.resolution) }));
            if (!vips)
                continue;
            const std::string pages = folder + "/scanimage";
            fs::remove_all(pages);
            fs::create_directories(pages);
            const Figures scanned = RunProgram(ScanimageArguments(colour, pages + "/p%d.pnm"));
            // vips takes its pictures as one argument with spaces between them. Counting the pages
            // up keeps them in order, where sorting by name would put p10 before p2.
            std::string list;
            for (int i = 1; i <= colour.pages; ++i)
                list += (list.empty() ? "" : " ") + pages + "/p" + std::to_string(i) + ".pnm";
            const Figures joined
                = RunProgram({ "vips", "arrayjoin", list, out + "/scan-vips.jpg[Q=90,subsample-mode=on]",
                                 "--across", "1" },
                    { "VIPS_CONCURRENCY=1" });
            // Makes the chain wait for the disk as well, so that both sides are timed up to a file
            // that is flushed.
            const Figures synced = RunProgram({ "sync", out + "/scan-vips.jpg" });
            // The chain's time is the sum of its three programs, without the folder work in
            // between, and it fails when one of them does.
            Figures all { { "total", scanned.at("total") + joined.at("total") + synced.at("total") } };
            if (scanned.count("failed") || joined.count("failed") || synced.count("failed"))
                all["failed"] = 1;
            chain.Add(all);
        }
        std::printf("  picmerge-cli --scan          %.3f s (cpu %.3f s) peak %.0f MiB%s\n", cmd["total"],
            cmd["cpu"], cmd["peak_mib"], cmd.Failed() ? "  [FAILED]" : "");
        if (vips) {
            const double ratio = cmd["total"] / chain["total"];
            std::printf(
                "  scanimage + vips arrayjoin (Q 90, 4:2:0, 1 worker) + fsync   %.3f s%s   cli/chain = %.2fx"
                " (goal <= 0.80x: %s)\n",
                chain["total"], chain.Failed() ? "  [FAILED]" : "", ratio, Mark(ratio <= 0.80));
        } else {
            std::printf("  vips not installed: the chain is not measured (./scripts/bench --with-vips)\n");
        }
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: picmerge_bench WORK_FOLDER PICMERGE_CLI [RUNS] [WORKLOAD...]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string cli = argv[2];
    // A word that is not a number reads as 0 and is raised to 1, so a figure always has at least
    // one round.
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    std::vector<std::string> only;
    for (int i = 4; i < argc; ++i)
        only.emplace_back(argv[i]);
    // No display is needed, and a platform chosen in the caller's environment is overruled. The
    // children inherit it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    std::printf("Generating inputs in %s/inputs ...\n", folder.c_str());
    std::fflush(stdout);
    // Made in a child, so that this process stays small: a program it starts
    // counts this process's memory in its own peak.
    InChild([&] {
        MakeWideInputs(folder + "/inputs", MakeInputs(folder + "/inputs"));
        return Figures {};
    });
    // The files exist by now, so these two calls cost a look at each path and hold no pixels.
    const std::vector<Workload> workloads = MakeInputs(folder + "/inputs");
    const std::vector<Workload> wide = MakeWideInputs(folder + "/inputs", workloads);
    const bool vips = HaveProgram("vips");
    const std::string out = folder + "/out";
    fs::create_directories(out);
    const double base = InChild([] { return WindowBaseline(); })["peak_mib"];
    std::printf(
        "Runs per figure: %d (median shown). Window process without pictures: %.0f MiB.\n", runs, base);
    std::printf("Wall times depend on what else runs: cpu is user + system time of the process.\n");
    if (!vips)
        std::printf("vips not installed: its join is not measured (apt-get install libvips-tools).\n");

    for (const Workload& w : workloads) {
        if (!only.empty() && std::find(only.begin(), only.end(), w.name) == only.end())
            continue;
        Series floor, window, cmd, vipsJoin;
        std::vector<std::string> cliArgs { cli, "-o", out + "/cli.jpg" };
        cliArgs.insert(cliArgs.end(), w.files.begin(), w.files.end());
        std::string list;
        for (const std::string& f : w.files)
            list += (list.empty() ? "" : " ") + f;
        // The competitors run in turn within each round instead of one after the other, so a busy
        // spell on the machine is spread over them.
        for (int r = 0; r < runs; ++r) {
            floor.Add(InChild([&] { return Floor(w, out + "/floor.jpg"); }));
            window.Add(InChild([&] { return Window(w, out + "/window.jpg"); }));
            cmd.Add(RunProgram(cliArgs));
            if (vips)
                vipsJoin.Add(RunProgram({ "vips", "arrayjoin", list, out + "/vips.jpg[Q=90]", "--across", "1",
                                            "--halign", "centre", "--background", "255" },
                    { "VIPS_CONCURRENCY=1" }));
        }
        // Compares the files of the last round byte by byte, in a child, because two whole files
        // in this process would raise the peak of each program started later.
        const bool same = InChild([&] {
            return Figures { { "same",
                ReadFile(out + "/cli.jpg") == ReadFile(out + "/window.jpg") ? 1.0 : 0.0 } };
        })["same"]
            == 1.0;
        const double floorDecode = floor["decode"], floorEncode = floor["encode_write"];
        const double floorAll = floorDecode + floor["canvas"] + floorEncode;
        std::printf("\n== %s: joined %.0f x %.0f, file %.1f MiB\n", w.title.c_str(), floor["width"],
            floor["height"], floor["file_mib"]);
        std::printf(
            "  floor (libjpeg, 1 thread)   decode %.3f s   canvas %.3f s   encode+write+fsync %.3f s   "
            "peak %.0f MiB\n",
            floorDecode, floor["canvas"], floorEncode, floor["peak_mib"]);
        // Each half of the window's work is held against its own half of the floor: 1.05 s of
        // import over 1.00 s of decoding is 1.05x and meets the goal of 1.10x.
        const double importRatio = window["import"] / floorDecode;
        const double mergeRatio = window["merge_wait"] / floorEncode;
        // What the window may use: its pictures, the encoded file, 64 MiB of room and the empty
        // window. A full canvas of the join would not fit in this.
        const double allowed = window["held_mib"] + window["file_mib"] + 64 + base;
        std::printf("  window import               %.3f s   = %.2fx floor decode (goal <= 1.10x: %s)\n",
            window["import"], importRatio, Mark(importRatio <= 1.10));
        std::printf("  window merge                click->dialog %.3f s + name->file %.3f s = %.3f s"
                    "   = %.2fx floor encode+write+fsync (goal <= 1.30x: %s)\n",
            window["click_to_dialog"], window["name_to_file"], window["merge_wait"], mergeRatio,
            Mark(mergeRatio <= 1.30));
        std::printf("  window peak                 %.0f MiB (pictures %.0f + file %.1f + 64 + window %.0f = "
                    "%.0f MiB: %s)%s\n",
            window["peak_mib"], window["held_mib"], window["file_mib"], base, allowed,
            Mark(window["peak_mib"] <= allowed), window.Failed() ? "  [FAILED]" : "");
        std::printf("  picmerge-cli                %.3f s (cpu %.3f s)   = %.2fx floor decode+canvas+encode "
                    "(cpu %.3f s)   peak %.0f MiB%s%s\n",
            cmd["total"], cmd["cpu"], cmd["total"] / floorAll, floor["cpu"], cmd["peak_mib"],
            same ? "   bytes = window's" : "   BYTES DIFFER", cmd.Failed() ? "  [FAILED]" : "");
        if (vips) {
            const double ratio = cmd["total"] / vipsJoin["total"];
            std::printf("  vips arrayjoin, 1 worker    %.3f s (cpu %.3f s)   peak %.0f MiB%s   cli/vips = "
                        "%.2fx (goal <= 0.90x: %s)\n",
                vipsJoin["total"], vipsJoin["cpu"], vipsJoin["peak_mib"],
                vipsJoin.Failed() ? "  [FAILED]" : "", ratio, Mark(ratio <= 0.90));
        }
        std::fflush(stdout);
    }

    // Memory must not grow with the width: the band held is sized in bytes.
    if (only.empty() || std::find(only.begin(), only.end(), "wide") != only.end()) {
        std::printf("\n== As wide as JPEG allows: picmerge-cli's peak memory (goal < 64 MiB)\n");
        for (const Workload& w : wide) {
            Series cmd;
            std::vector<std::string> cliArgs { cli, "-o", out + "/wide.jpg" };
            cliArgs.insert(cliArgs.end(), w.files.begin(), w.files.end());
            // Just picmerge-cli runs here, since peak memory is what is being asked; the times are
            // printed beside it without a goal.
            for (int r = 0; r < runs; ++r)
                cmd.Add(RunProgram(cliArgs));
            std::printf("  %-50s peak %.0f MiB (%s)   %.3f s (cpu %.3f s)%s\n", w.title.c_str(),
                cmd["peak_mib"], Mark(cmd["peak_mib"] < 64), cmd["total"], cmd["cpu"],
                cmd.Failed() ? "  [FAILED]" : "");
            std::fflush(stdout);
        }
    }

    // Scanning: the worker, the manager and the window against scanimage,
    // taking turns round by round (the machine is shared: medians).
    if (only.empty() || std::find(only.begin(), only.end(), "scan") != only.end())
        ScanWorkloads(folder, cli, runs, base, vips);
    // A missed goal or a failed round shows in the printed text and not in the exit status.
    return 0;
}
