// picmerge-cli: joins JPEG pictures as the window does, from the command line.
// It streams: pictures are decoded on a thread of their own into a small ring
// of rows while the encoder takes the rows before them, so the joined picture
// is never held and decoding and encoding overlap on two cores.

#include "Orientation.h"
#include "Scan.h"
#include "imaging/Join.h"
#include "imaging/JpegImage.h"
#include "imaging/StreamedRows.h"

#include "platform/Exceptions.h"
#include "platform/ReplacementFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef PICMERGE_VERSION
// Used when the build does not define the version.
#define PICMERGE_VERSION "0"
#endif

namespace {

constexpr const char* kName = "picmerge-cli";
// The tallest picture JPEG allows.
constexpr int kMaxRows = 65500;
// libjpeg's JERR_INPUT_EMPTY.
constexpr int kInputEmpty = 42;

// The text --help prints. The row limit is written out in it, so it must change together with
// kMaxRows.
const char* const kUsage
    = "Usage: picmerge-cli [--split] [--strict] [--auto-orient] -o OUT.jpg IN.jpg...\n"
      "       picmerge-cli [OPTION...] -o OUT.jpg [IN.jpg...] --scan [SCAN OPTION...] [IN.jpg...]\n"
      "       picmerge-cli --list-devices\n"
      "Joins JPEG pictures into one: stacked from top to bottom in the order given,\n"
      "each centred on the width of the widest, on white; baseline JPEG, quality 90.\n"
      "\n"
      "  -o, --output OUT  the joined picture's file (replaced whole, never left partial)\n"
      "  -                 as an input: read a picture from standard input\n"
      "  --split           a stack taller than 65500 rows becomes OUT-1.jpg, OUT-2.jpg, ...\n"
      "                    each as tall as fits; pictures are never cut\n"
      "  --strict          a damaged picture is an error: nothing is written\n"
      "  --auto-orient     turn each picture upright from its EXIF orientation first\n"
      "  --help            show this text\n"
      "  --version         show the version\n"
      "\n"
      "Scanning (no display needed):\n"
      "  --scan            scan pages and join them where --scan stands among the pictures:\n"
      "                    one page from a flatbed, the whole stack from a feeder\n"
      "  --device NAME     the scanner (see --list-devices); the first one found if not given\n"
      "  --source SOURCE   flatbed or feeder; as the scanner is set if not given\n"
      "  --mode MODE       colour, grey or lineart; as the scanner is set if not given\n"
      "  --resolution DPI  as the scanner is set if not given\n"
      "  --page-size SIZE  a4, letter or whole: the top left corner of the scan\n"
      "                    area, as large as the page; a4 and letter only where the\n"
      "                    scanner's area holds them; the whole area if not given\n"
      "  --keep-partial    a scanner fault midway is only a warning (exit status 0)\n"
      "  --list-devices    show the scanners found, one per line: NAME, a tab, what it is\n"
      "Progress shows on standard error when it is a terminal. When the scanner fails\n"
      "midway, the pages scanned before the fault are joined and written all the same.\n"
      "\n"
      "A damaged picture that still decodes (a file cut short, corrupt data) is joined\n"
      "as far as it decodes, with one warning line on standard error naming it.\n"
      "\n"
      "Exit status: 0 done (warnings or not), 1 a picture, the scanner or the output\n"
      "failed, or a picture was damaged with --strict (nothing written), or the scanner\n"
      "failed midway without --keep-partial (what was scanned is written), 2 wrong usage.\n";

// Temporaries to remove when a signal ends the program midway, kept where a
// signal handler may read them.
constexpr int kMaxTemporaries = 64;
// Plain static storage, as a signal handler may neither allocate nor take a lock. An entry holds a
// path of up to 4095 bytes and its ending zero.
char temporaries[kMaxTemporaries][4096];
// How many entries are complete; the handler reads no further than this.
std::atomic<int> temporaryCount { 0 };

// Adds a path to the list the signal handler removes. Call it with the ending signals held back,
// from before the temporary is made until this returns.
void RememberTemporary(const std::string& path)
{
    const int n = temporaryCount.load();
    // A path that does not fit, or one past the 64th, is not recorded, and the handler then leaves
    // that file alone.
    if (n >= kMaxTemporaries || path.size() >= sizeof temporaries[0])
        return;
    std::memcpy(temporaries[n], path.c_str(), path.size() + 1);
    // Raised last, so a handler that runs midway sees either the whole name or none of it.
    temporaryCount.store(n + 1);
}

// The signals that end the program and remove its temporaries.
constexpr int kEndingSignals[] = { SIGINT, SIGTERM, SIGHUP, SIGPIPE };

// Holds the ending signals back while it lives, in the one thread there is
// when temporaries are made: one that comes between making a temporary and
// recording its name is handled only once the name is recorded.
class EndingSignalsHeld {
public:
    EndingSignalsHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : kEndingSignals)
            sigaddset(&held, signal);
        // Keeps the mask there was before, so the destructor puts that back instead of unblocking
        // signals someone else had blocked.
        pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    // A signal that arrived meanwhile is pending and is delivered here, when the name is already
    // on the list.
    ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    // A copy would restore the mask a second time, possibly while another holder still needs the
    // signals blocked.
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t before_;
};

// Sticks to calls allowed in a signal handler: unlink, signal, raise and a read of the atomic
// count. The list does not shrink when an output is committed; unlinking a name that is gone
// merely fails.
extern "C" void RemoveTemporariesAndDie(int signal)
{
    const int n = temporaryCount.load();
    for (int i = 0; i < n; ++i)
        ::unlink(temporaries[i]);
    // With the default action back in place the signal is raised again, so the parent process sees
    // a death by that signal and not an ordinary exit.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A failure that names what it is about.
struct Failure {
    // Printed after the program's name as it stands. The type is not a std::exception, so it needs
    // a catch clause of its own.
    std::string text;
};

// One picture of the join: a scanned page when `page` is set, otherwise a file or standard input
// by name. The page is not owned, so the batch it points into must outlive this.
struct Input {
    std::string name; // as given; "-" for standard input
    // A scanned page instead of a file, and its number in the batch.
    const dsm::Page* page = nullptr;
    // Counts from 1, for messages.
    int pageNumber = 0;
    // Shared, so copies of an Input use the same bytes. They are needed twice, for the header and
    // for decoding, and a pipe cannot be read again.
    std::shared_ptr<std::uint8_t> held; // standard input only, read once
    std::size_t heldSize = 0;
    // As joined: upright when turned.
    int width = 0;
    int height = 0;
    // 1 means as stored, and stays so for scanned pages and without --auto-orient.
    int orientation = 1;

    std::string Shown() const
    {
        if (page)
            return "scanned page " + std::to_string(pageNumber);
        return name == "-" ? std::string("standard input") : name;
    }
};

// Puts the picture's name before the error's description, as in "a.jpg: ...", since the library's
// errors do not know which input they concern.
Failure InputFailure(const Input& input, const std::exception& error)
{
    return Failure { input.Shown() + ": " + DescribedError(error) };
}

// Collects everything up to the end of the stream, then copies it into one malloc'd block. Empty
// input gives a valid block and a size of 0, which Load refuses later.
std::shared_ptr<std::uint8_t> ReadStandardInput(std::size_t& size)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // A signal interrupted the read before any data came: try again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure { std::string("standard input: ") + std::strerror(errno) };
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    size = bytes.size();
    // At least one byte is asked for, because malloc(0) may return null and would be taken for
    // lack of memory.
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
    if (!copy)
        throw Failure { "standard input: Out of system resources" };
    if (size)
        std::memcpy(copy, bytes.data(), size);
    // The block came from malloc, so it must go back through free, not delete.
    return std::shared_ptr<std::uint8_t>(copy, std::free);
}

// The picture's stream, read as the window reads a file.
void Load(const Input& input, TJPEGImage& jpeg)
{
    // The name "-" means standard input even after "--"; a file of that name can be given as
    // "./-".
    if (input.name == "-")
        jpeg.ReadJpegStream(input.held, input.heldSize);
    else
        jpeg.ReadJpegFile(input.name);
    // The window fails such a file when decoding it; here it fails before
    // anything is decoded.
    if (jpeg.StreamSize() == 0)
        RaiseJpegError(kInputEmpty);
}

// The inputs as the ring reads them, on its own thread.
std::vector<StreamedPicture> Streamed(const std::vector<const Input*>& inputs)
{
    // One entry for each input, in the same order. The functions stored here keep raw pointers to
    // the inputs and pages, so both must stay where they are until the rows are encoded.
    std::vector<StreamedPicture> pictures;
    for (const Input* input : inputs) {
        StreamedPicture picture;
        picture.shown = input->Shown();
        picture.width = input->width;
        picture.height = input->height;
        if (input->page) {
            // One row's buffer for this page, held by a shared pointer because the function that
            // uses it may be copied.
            auto stored = std::make_shared<std::vector<std::uint8_t>>();
            picture.readRow = [page = input->page, stored](int row, std::uint8_t* out) {
                return cli::ReadPageRow(*page, row, *stored, out);
            };
        } else {
            // Opens the picture anew when the ring gets to it; what was read for the sizes is gone
            // by then.
            picture.load = [input](TJPEGImage& jpeg) { Load(*input, jpeg); };
            // Turned any way but mirrored left to right, a picture is decoded
            // whole first.
            const int orientation = input->orientation;
            // Orientation 2 needs just the row at hand, so it still streams; 3 to 8 take pixels
            // from other rows and go through UprightRow. With 1 neither function is set.
            if (orientation == 2)
                picture.eachRow = MirrorRow;
            else if (orientation != 1)
                picture.upright
                    = [orientation](const std::uint8_t* whole, int width, int height, int row,
                          std::uint8_t* out) { UprightRow(whole, width, height, orientation, row, out); };
        }
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

// OUT.jpg becomes OUT-2.jpg: the number goes before the extension.
std::string PartName(const std::string& out, std::size_t number)
{
    // Only a dot in the last part of the path counts. For "a.b/out.jpg" the name starts at 4 and
    // the dot is at 7, giving "a.b/out-2.jpg"; for "a.b/out" the dot at 1 lies in the folder, so
    // the number goes at the end: "a.b/out-2". Likewise ".jpg" becomes ".jpg-2".
    const std::size_t slash = out.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = out.rfind('.');
    // No extension, or a name that only starts with a dot.
    if (dot == std::string::npos || dot <= start)
        dot = out.size();
    std::string name(out, 0, dot);
    name += '-';
    name += std::to_string(number);
    name.append(out, dot, std::string::npos);
    return name;
}

// What the command line asks for, as Parse has checked it; Run and ListDevices do not check it
// again.
struct Options {
    std::string output;
    bool split = false;
    bool strict = false;
    bool autoOrient = false;
    std::vector<std::string> inputs;
    // Where the scanned pages go among the inputs, with --scan.
    std::optional<std::size_t> scanAt;
    cli::ScanSettings scan;
    // Changes the exit status and the wording of the message, not what is written.
    bool keepPartial = false;
    bool listDevices = false;
};

// Ends the program with status 2. As it does not return, callers can go on as if the argument were
// good.
[[noreturn]] void UsageError(const std::string& text)
{
    std::cerr << kName << ": " << text << "\n"
              << "Try 'picmerge-cli --help'.\n";
    std::exit(2);
}

// The value of a scanning option, given as "--name VALUE" or "--name=VALUE";
// none when `arg` is another option.
std::optional<std::string> OptionValue(const std::string& name, const std::string& arg, int argc, char** argv, int& i)
{
    // An exact match takes the next argument and moves `i` past it, so the caller's loop does not
    // read the value as an input. A value that starts with a dash is taken as well.
    if (arg == name) {
        if (i + 1 >= argc)
            UsageError("option '" + arg + "' needs a value");
        return std::string(argv[++i]);
    }
    // "--mode=grey" gives "grey", and "--mode=" gives an empty string, which is not the same as
    // none: the caller judges it. "--modes" matches neither form.
    if (arg.rfind(name + "=", 0) == 0)
        return arg.substr(name.size() + 1);
    return std::nullopt;
}

int Resolution(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const long dpi = std::strtol(text.c_str(), &end, 10);
    // Text left over ("300dpi"), an empty text and a number too large for long are all refused. So
    // is 0, which in the settings means "as the device is set".
    if (text.empty() || *end != '\0' || errno != 0 || dpi < 1 || dpi > 100000)
        UsageError("the resolution must be a number of dots per inch, not '" + text + "'");
    return static_cast<int>(dpi);
}

Options Parse(int argc, char** argv)
{
    Options options;
    bool haveOutput = false;
    bool onlyInputs = false;
    // Noted here and judged after the loop, since --scan may come after the options that need it.
    bool scanOption = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::optional<std::string> value;
        // A lone dash is standard input, and after "--" everything is an input, even "--split". An
        // empty argument counts as an input too, so that it fails as a file instead of vanishing.
        if (onlyInputs || arg == "-" || arg.empty() || arg[0] != '-') {
            options.inputs.push_back(arg);
        } else if (arg == "--") {
            onlyInputs = true;
        } else if (arg == "--help") {
            // Answered on the spot, so no output or input need be given; a wrong option earlier on
            // the line is still reported first.
            std::cout << kUsage;
            std::exit(0);
        } else if (arg == "--version") {
            std::cout << kName << " " << PICMERGE_VERSION << "\n";
            std::exit(0);
        } else if (arg == "--split") {
            options.split = true;
        } else if (arg == "--strict") {
            options.strict = true;
        } else if (arg == "--auto-orient") {
            options.autoOrient = true;
        } else if (arg == "--scan") {
            if (options.scanAt)
                UsageError("--scan can be given only once");
            // The number of pictures named so far: for "a.jpg --scan b.jpg" this is 1, and the
            // pages go between the two.
            options.scanAt = options.inputs.size();
        } else if (arg == "--keep-partial") {
            options.keepPartial = true;
            scanOption = true;
        } else if (arg == "--list-devices") {
            options.listDevices = true;
        } else if ((value = OptionValue("--device", arg, argc, argv, i))) {
            // In the settings an empty name means the first scanner found, so an empty value would
            // pick one unasked.
            if (value->empty())
                UsageError("the device's name is empty");
            options.scan.device = *value;
            scanOption = true;
        } else if ((value = OptionValue("--source", arg, argc, argv, i))) {
            if (*value == "flatbed")
                options.scan.source = cli::ScanSource::Flatbed;
            else if (*value == "feeder")
                options.scan.source = cli::ScanSource::Feeder;
            else
                UsageError("the source must be flatbed or feeder, not '" + *value + "'");
            scanOption = true;
        } else if ((value = OptionValue("--mode", arg, argc, argv, i))) {
            if (*value == "colour" || *value == "color")
                options.scan.mode = dsm::ColourKind::Colour;
            else if (*value == "grey" || *value == "gray")
                options.scan.mode = dsm::ColourKind::Grey;
            else if (*value == "lineart")
                options.scan.mode = dsm::ColourKind::BlackWhite;
            else
                UsageError("the mode must be colour, grey or lineart, not '" + *value + "'");
            scanOption = true;
        } else if ((value = OptionValue("--page-size", arg, argc, argv, i))) {
            if (*value == "a4" || *value == "A4")
                options.scan.pageSize = dsm::PageSize::A4;
            else if (*value == "letter" || *value == "Letter")
                options.scan.pageSize = dsm::PageSize::Letter;
            else if (*value == "whole")
                options.scan.pageSize = dsm::PageSize::WholeArea;
            else
                UsageError("the page size must be a4, letter or whole, not '" + *value + "'");
            scanOption = true;
        } else if ((value = OptionValue("--resolution", arg, argc, argv, i))) {
            options.scan.resolution = Resolution(*value);
            scanOption = true;
        } else if (arg == "-o" || arg == "--output") {
            if (i + 1 >= argc)
                UsageError("option '" + arg + "' needs a file name");
            if (haveOutput)
                UsageError("only one output file can be given");
            options.output = argv[++i];
            haveOutput = true;
        } else if (arg.rfind("--output=", 0) == 0 || (arg.rfind("-o", 0) == 0 && arg.size() > 2)) {
            if (haveOutput)
                UsageError("only one output file can be given");
            // Cuts off "--output=" (9 characters) or "-o" (2): "-oout.jpg" gives "out.jpg".
            options.output = arg.substr(arg[1] == '-' ? 9 : 2);
            haveOutput = true;
        } else {
            UsageError("unknown option '" + arg + "'");
        }
    }
    // Comes before the checks below, which would ask for an output and inputs that a listing does
    // not need.
    if (options.listDevices) {
        if (haveOutput || options.scanAt || scanOption || !options.inputs.empty())
            UsageError("--list-devices takes nothing else");
        return options;
    }
    if (scanOption && !options.scanAt)
        UsageError("scanning options need --scan");
    if (!haveOutput)
        UsageError("no output file given (-o OUT.jpg)");
    // The output is put in place by replacing a file, so it cannot go to standard output.
    if (options.output.empty() || options.output == "-")
        UsageError("the output must be a file name");
    // With --scan the pages can be the only pictures.
    if (options.inputs.empty() && !options.scanAt)
        UsageError("no input pictures given");
    // The first "-" would use up the stream and leave nothing for the second.
    if (std::count(options.inputs.begin(), options.inputs.end(), std::string("-")) > 1)
        UsageError("standard input can be read only once");
    return options;
}

int ListDevices()
{
    // Having no scanner is an answer and not a failure: the note goes to standard error, standard
    // output stays empty and the status is 0.
    const std::vector<dsm::DeviceEntry> devices = cli::FindScanners();
    if (devices.empty())
        std::cerr << kName << ": no scanner found\n";
    for (const dsm::DeviceEntry& device : devices)
        std::cout << device.name << "\t" << device.label << "\n";
    return 0;
}

// Works in stages: read the sizes of the files, scan, put files and pages in order, divide them
// into parts, encode each part to a temporary, and at last replace the outputs. The result is the
// exit status; failures are thrown to main.
int Run(const Options& options)
{
    std::vector<Input> files(options.inputs.size());
    // Every picture's size comes first, from its header alone: a join that
    // cannot be made is refused before anything is decoded or scanned.
    for (std::size_t i = 0; i < files.size(); ++i) {
        Input& input = files[i];
        input.name = options.inputs[i];
        try {
            if (input.name == "-")
                input.held = ReadStandardInput(input.heldSize);
            // Lives for one turn of the loop, so however many pictures there are, just their
            // sizes, orientations and any standard input bytes are kept.
            TJPEGImage jpeg;
            Load(input, jpeg);
            input.width = jpeg.Width();
            input.height = jpeg.Height();
            if (options.autoOrient && jpeg.StreamSize() != 0) {
                input.orientation = ExifOrientation(ReadExifSegment(jpeg.StreamData(), jpeg.StreamSize()));
                // The layout needs the upright size: a 4000 x 3000 picture with orientation 6 is
                // joined as 3000 x 4000.
                if (SwapsSides(input.orientation))
                    std::swap(input.width, input.height);
            }
        } catch (const Failure&) {
            throw;
        } catch (const std::exception& e) {
            throw InputFailure(input, e);
        }
    }

    // The scanned pages, in their place among the files.
    cli::ScannedPages scanned;
    // Points into scanned.pages, which is declared first and so outlives it; neither may change
    // once the pointers are handed out.
    std::vector<Input> inputs;
    if (options.scanAt) {
        // An output that cannot be written is found before a whole stack is
        // scanned for nothing.
        {
            // This temporary is not on the handler's list, so the signals stay blocked for its
            // whole life: the probe is destroyed first, then the mask is restored.
            const EndingSignalsHeld held;
            const ReplacementFile probe(options.output);
        }
        // Progress redraws its line with control codes, which would be clutter in a log file.
        scanned = cli::ScanPages(options.scan, isatty(STDERR_FILENO) == 1);
        const std::size_t at = *options.scanAt;
        // The files before --scan, then the pages, then the rest. With three files and `at` 1 and
        // two pages, the order is file 1, page 1, page 2, file 2, file 3.
        inputs.assign(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(at));
        for (std::size_t p = 0; p < scanned.pages.size(); ++p) {
            Input page;
            page.page = &scanned.pages[p];
            page.pageNumber = static_cast<int>(p + 1);
            page.width = page.page->width;
            page.height = page.page->height;
            inputs.push_back(std::move(page));
        }
        inputs.insert(inputs.end(), files.begin() + static_cast<std::ptrdiff_t>(at), files.end());
        if (scanned.fault) {
            // Nothing at all to join. With files given the join goes ahead, even if the fault came
            // before the first page.
            if (inputs.empty())
                throw Failure { "the scanner failed: " + *scanned.fault };
            std::cerr << kName << (options.keepPartial ? ": warning: " : ": ") << "the scanner failed: "
                      << *scanned.fault << "; what was scanned before it (" << scanned.pages.size()
                      << (scanned.pages.size() == 1 ? " page" : " pages") << ") is joined\n";
        }
    } else {
        // `files` is not to be used after this.
        inputs = std::move(files);
    }
    std::vector<JoinSize> sizes;
    for (const Input& input : inputs)
        sizes.push_back({ input.width, input.height });

    // Each group is one output file, as indexes that hold for both `sizes` and `inputs`.
    std::vector<std::vector<std::size_t>> groups;
    // Wider than int, as the heights of many tall pictures could add up past its range.
    std::int64_t total = 0;
    for (const JoinSize& s : sizes)
        total += s.height;
    if (total > kMaxRows && !options.split)
        throw Failure { "the joined picture would be " + std::to_string(total)
            + " rows tall, more than JPEG allows (65500); use --split to write it in parts" };
    // Exactly 65500 rows still fit in one file, so --split changes nothing there.
    if (options.split && total > kMaxRows) {
        groups = SplitByHeight(sizes, kMaxRows);
    } else {
        groups.emplace_back();
        for (std::size_t i = 0; i < sizes.size(); ++i)
            groups.back().push_back(i);
    }

    // Every part is written to a temporary first; the names are replaced only
    // when all parts are complete.
    std::vector<std::unique_ptr<ReplacementFile>> outputs;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<JoinSize> groupSizes;
        std::vector<const Input*> groupInputs;
        for (std::size_t index : groups[g]) {
            groupSizes.push_back(sizes[index]);
            groupInputs.push_back(&inputs[index]);
        }
        // Measured for this part alone, so its width follows its own pictures and parts may differ
        // in width.
        const JoinLayout layout = MeasureJoin(groupSizes);
        // Done before the temporary is made, so a size that cannot be encoded leaves nothing to
        // tidy up for this part.
        TJPEGImage::CheckEncodable(layout.width, layout.height);
        // A single part keeps the name as given, even with --split; otherwise numbers start at 1.
        const std::string name = groups.size() == 1 ? options.output : PartName(options.output, g + 1);
        std::unique_ptr<ReplacementFile> file;
        {
            // Covers both the making and the recording of the temporary; releasing it between the
            // two would let a signal leave the file behind.
            const EndingSignalsHeld held;
            file = std::make_unique<ReplacementFile>(name);
            RememberTemporary(file->TemporaryPath());
        }
        int failure = 0;
        {
            // The block ends the rows' life before the file is finished. With --strict damage
            // stops the join; otherwise the function below prints a warning and the join goes on.
            StreamedRows rows(Streamed(groupInputs), layout, options.strict ? Damage::Fail : Damage::Warn,
                [](const std::string& text) {
                    // Built whole and written in one call, so that other output does not land in
                    // the middle of the line.
                    const std::string line = std::string(kName) + ": warning: " + text + "\n";
                    std::fputs(line.c_str(), stderr);
                });
            // A borrowed pointer for the encoder's write function; `file` keeps ownership and
            // outlives the encoding.
            ReplacementFile* out = file.get();
            failure = EncodeJoined(layout, rows,
                [out](const std::uint8_t* data, std::size_t size) { return out->Write(data, size); });
        }
        if (failure != 0)
            file->Fail(failure);
        file->Finish();
        // Kept uncommitted. If a later part throws, the finished ones are destroyed without Commit
        // having been called on any of them.
        outputs.push_back(std::move(file));
    }
    // Begins only when all parts have been encoded and finished. The names are replaced one by
    // one, in part order.
    for (auto& file : outputs)
        file->Commit();
    // The output is in place either way; the status tells a script that pages may be missing.
    return scanned.fault && !options.keepPartial ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Past a file size limit, a write fails with an error we report, rather
    // than the signal ending us with a temporary left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    // Interrupted or ended midway: no temporary is left beside the output.
    for (const int signal : kEndingSignals)
        std::signal(signal, RemoveTemporariesAndDie);
    // Outside the try block, as wrong usage ends the program from within Parse with status 2, not
    // 1. The handlers are already set by now, ahead of any temporary.
    const Options options = Parse(argc, argv);
    try {
        return options.listDevices ? ListDevices() : Run(options);
    } catch (const Failure& f) {
        std::cerr << kName << ": " << f.text << "\n";
    } catch (const std::exception& e) {
        // Errors that no input was blamed for, such as those from scanning or from the output
        // file, are described here without a picture's name.
        std::cerr << kName << ": " << DescribedError(e) << "\n";
    }
    return 1;
}
