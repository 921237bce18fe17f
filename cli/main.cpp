// picmerge-cli: joins JPEG pictures as the window does, from the command line.
// It streams: pictures are decoded on a thread of their own into a small ring
// of rows while the encoder takes the rows before them, so the joined picture
// is never held and decoding and encoding overlap on two cores.

#include "Join.h"
#include "JpegImage.h"
#include "SafeFile.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef PICMERGE_VERSION
#define PICMERGE_VERSION "0"
#endif

namespace {

constexpr const char* kName = "picmerge-cli";
// The tallest picture JPEG allows.
constexpr int kMaxRows = 65500;

const char* const kUsage
    = "Usage: picmerge-cli [--split] -o OUT.jpg IN.jpg...\n"
      "Joins JPEG pictures into one: stacked from top to bottom in the order given,\n"
      "each centred on the width of the widest, on white; baseline JPEG, quality 90.\n"
      "\n"
      "  -o, --output OUT  the joined picture's file (replaced whole, never left partial)\n"
      "  -                 as an input: read a picture from standard input\n"
      "  --split           a stack taller than 65500 rows becomes OUT-1.jpg, OUT-2.jpg, ...\n"
      "                    each as tall as fits; pictures are never cut\n"
      "  --help            show this text\n"
      "  --version         show the version\n"
      "\n"
      "Exit status: 0 done, 1 a picture or the output failed (nothing written),\n"
      "2 wrong usage.\n";

// Temporaries to remove when a signal ends the program midway, kept where a
// signal handler may read them.
constexpr int kMaxTemporaries = 64;
char temporaries[kMaxTemporaries][4096];
std::atomic<int> temporaryCount { 0 };

void RememberTemporary(const std::string& path)
{
    const int n = temporaryCount.load();
    if (n >= kMaxTemporaries || path.size() >= sizeof temporaries[0])
        return;
    std::memcpy(temporaries[n], path.c_str(), path.size() + 1);
    temporaryCount.store(n + 1);
}

extern "C" void RemoveTemporariesAndDie(int signal)
{
    const int n = temporaryCount.load();
    for (int i = 0; i < n; ++i)
        ::unlink(temporaries[i]);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A failure that names what it is about.
struct Failure {
    std::string text;
};

struct Input {
    std::string name; // as given; "-" for standard input
    std::shared_ptr<std::uint8_t> held; // standard input only, read once
    std::size_t heldSize = 0;
    int width = 0;
    int height = 0;

    std::string Shown() const { return name == "-" ? std::string("standard input") : name; }
};

Failure InputFailure(const Input& input, const std::exception& error)
{
    return Failure { input.Shown() + ": " + error.what() };
}

std::shared_ptr<std::uint8_t> ReadStandardInput(std::size_t& size)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure { std::string("standard input: ") + std::strerror(errno) };
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    size = bytes.size();
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
    if (!copy)
        throw Failure { "standard input: Out of system resources" };
    if (size)
        std::memcpy(copy, bytes.data(), size);
    return std::shared_ptr<std::uint8_t>(copy, std::free);
}

// The picture's stream, read as the window reads a file.
void Load(const Input& input, TJPEGImage& jpeg)
{
    if (input.name == "-")
        jpeg.ReadJpegStream(input.held, input.heldSize);
    else
        jpeg.ReadJpegFile(input.name);
    // The window fails such a file when decoding it; here it fails before
    // anything is decoded.
    if (jpeg.StreamSize() == 0)
        throw EJPEG("JPEG error #42");
}

// The joined picture's rows, decoded on a thread of its own into a ring of
// rows that the encoder reads behind it.
class StreamedRows : public JoinedRows {
public:
    StreamedRows(const std::vector<const Input*>& inputs, const JoinLayout& layout)
        : inputs_(inputs)
        , layout_(layout)
        , rowBytes_(static_cast<std::size_t>(layout.width) * 3)
        , ring_(rowBytes_ * kRingRows)
    {
        worker_ = std::thread([this] { Produce(); });
    }
    ~StreamedRows() override
    {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    void Next(std::int64_t first, int count, std::uint8_t** rows) override
    {
        std::unique_lock lock(mutex_);
        released_ = first;
        changed_.notify_all();
        changed_.wait(lock, [&] { return produced_ >= first + count || error_; });
        if (error_ && produced_ < first + count)
            throw Failure { *error_ };
        for (int i = 0; i < count; ++i)
            rows[i] = Row(first + i);
    }

private:
    static constexpr std::int64_t kRingRows = 1024;

    std::uint8_t* Row(std::int64_t y)
    {
        return ring_.data() + static_cast<std::size_t>(y % kRingRows) * rowBytes_;
    }

    void Produce()
    {
        std::size_t current = 0;
        try {
            std::int64_t y = 0;
            for (const Input* input : inputs_) {
                TJPEGImage jpeg;
                std::unique_ptr<TJPEGRowReader> reader;
                try {
                    Load(*input, jpeg);
                    reader = std::make_unique<TJPEGRowReader>(jpeg.StreamData(), jpeg.StreamSize());
                } catch (const std::exception& e) {
                    throw InputFailure(*input, e);
                }
                const std::size_t left = static_cast<std::size_t>(layout_.left[current]) * 3;
                const std::size_t inside = static_cast<std::size_t>(reader->Width()) * 3;
                const std::int64_t end = y + reader->Height();
                std::uint8_t* targets[kBatch];
                while (y < end) {
                    const int count = static_cast<int>(std::min<std::int64_t>(kBatch, end - y));
                    {
                        std::unique_lock lock(mutex_);
                        changed_.wait(lock, [&] { return stop_ || y + count - released_ <= kRingRows; });
                        if (stop_)
                            return;
                    }
                    for (int i = 0; i < count; ++i) {
                        std::uint8_t* row = Row(y + i);
                        std::memset(row, 0xFF, left);
                        std::memset(row + left + inside, 0xFF, rowBytes_ - left - inside);
                        targets[i] = row + left;
                    }
                    try {
                        reader->ReadRows(targets, count);
                    } catch (const std::exception& e) {
                        throw InputFailure(*input, e);
                    }
                    y += count;
                    {
                        const std::lock_guard lock(mutex_);
                        produced_ = y;
                    }
                    changed_.notify_all();
                }
                ++current;
            }
        } catch (const Failure& f) {
            Fail(f.text);
        } catch (const std::exception& e) {
            Fail(e.what());
        }
    }

    void Fail(const std::string& text)
    {
        {
            const std::lock_guard lock(mutex_);
            error_ = std::make_unique<std::string>(text);
        }
        changed_.notify_all();
    }

    static constexpr int kBatch = 64;

    std::vector<const Input*> inputs_;
    JoinLayout layout_;
    std::size_t rowBytes_;
    std::vector<std::uint8_t> ring_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t produced_ = 0;
    std::int64_t released_ = 0;
    bool stop_ = false;
    std::unique_ptr<std::string> error_;
    std::thread worker_;
};

// OUT.jpg becomes OUT-2.jpg: the number goes before the extension.
std::string PartName(const std::string& out, std::size_t number)
{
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

struct Options {
    std::string output;
    bool split = false;
    std::vector<std::string> inputs;
};

[[noreturn]] void UsageError(const std::string& text)
{
    std::cerr << kName << ": " << text << "\n"
              << "Try 'picmerge-cli --help'.\n";
    std::exit(2);
}

Options Parse(int argc, char** argv)
{
    Options options;
    bool haveOutput = false;
    bool onlyInputs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (onlyInputs || arg == "-" || arg.empty() || arg[0] != '-') {
            options.inputs.push_back(arg);
        } else if (arg == "--") {
            onlyInputs = true;
        } else if (arg == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (arg == "--version") {
            std::cout << kName << " " << PICMERGE_VERSION << "\n";
            std::exit(0);
        } else if (arg == "--split") {
            options.split = true;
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
            options.output = arg.substr(arg[1] == '-' ? 9 : 2);
            haveOutput = true;
        } else {
            UsageError("unknown option '" + arg + "'");
        }
    }
    if (!haveOutput)
        UsageError("no output file given (-o OUT.jpg)");
    if (options.output.empty() || options.output == "-")
        UsageError("the output must be a file name");
    if (options.inputs.empty())
        UsageError("no input pictures given");
    if (std::count(options.inputs.begin(), options.inputs.end(), std::string("-")) > 1)
        UsageError("standard input can be read only once");
    return options;
}

int Run(const Options& options)
{
    std::vector<Input> inputs(options.inputs.size());
    // Every picture's size comes first, from its header alone: a join that
    // cannot be made is refused before anything is decoded.
    std::vector<JoinSize> sizes;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Input& input = inputs[i];
        input.name = options.inputs[i];
        try {
            if (input.name == "-")
                input.held = ReadStandardInput(input.heldSize);
            TJPEGImage jpeg;
            Load(input, jpeg);
            input.width = jpeg.Width();
            input.height = jpeg.Height();
        } catch (const Failure&) {
            throw;
        } catch (const std::exception& e) {
            throw InputFailure(input, e);
        }
        sizes.push_back({ input.width, input.height });
    }

    std::vector<std::vector<std::size_t>> groups;
    std::int64_t total = 0;
    for (const JoinSize& s : sizes)
        total += s.height;
    if (total > kMaxRows && !options.split)
        throw Failure { "the joined picture would be " + std::to_string(total)
            + " rows tall, more than JPEG allows (65500); use --split to write it in parts" };
    if (options.split && total > kMaxRows) {
        groups = SplitByHeight(sizes, kMaxRows);
    } else {
        groups.emplace_back();
        for (std::size_t i = 0; i < sizes.size(); ++i)
            groups.back().push_back(i);
    }

    // Every part is written to a temporary first; the names are replaced only
    // when all parts are complete.
    std::vector<std::unique_ptr<ReplacementFile>> files;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<JoinSize> groupSizes;
        std::vector<const Input*> groupInputs;
        for (std::size_t index : groups[g]) {
            groupSizes.push_back(sizes[index]);
            groupInputs.push_back(&inputs[index]);
        }
        const JoinLayout layout = MeasureJoin(groupSizes);
        TJPEGImage::CheckEncodable(layout.width, layout.height);
        const std::string name = groups.size() == 1 ? options.output : PartName(options.output, g + 1);
        auto file = std::make_unique<ReplacementFile>(name);
        RememberTemporary(file->TemporaryPath());
        int failure = 0;
        {
            StreamedRows rows(groupInputs, layout);
            ReplacementFile* out = file.get();
            failure = EncodeJoined(layout, rows,
                [out](const std::uint8_t* data, std::size_t size) { return out->Write(data, size); });
        }
        if (failure != 0)
            file->Fail(failure);
        file->Finish();
        files.push_back(std::move(file));
    }
    for (auto& file : files)
        file->Commit();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Past a file size limit, a write fails with an error we report, rather
    // than the signal ending us with a temporary left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    // Interrupted or ended midway: no temporary is left beside the output.
    for (const int signal : { SIGINT, SIGTERM, SIGHUP, SIGPIPE })
        std::signal(signal, RemoveTemporariesAndDie);
    const Options options = Parse(argc, argv);
    try {
        return Run(options);
    } catch (const Failure& f) {
        std::cerr << kName << ": " << f.text << "\n";
    } catch (const std::exception& e) {
        std::cerr << kName << ": " << e.what() << "\n";
    }
    return 1;
}
