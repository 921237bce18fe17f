/*
 * Finds scanners and scans batches by sending requests to a worker process and sleeping until it
 * reports news. A request gives back a number, and the matching Take call is retried under
 * Scanner::Await until the answer for that number is there. ScanPages opens a device, turns the
 * settings into a choice the device offers, starts one batch, waits for its end and takes the
 * pages with any fault. The client's callback and the waiting thread share a news counter and an
 * end flag under one mutex. ReadPageRow later unpacks a stored page row into three bytes a pixel.
 */
#include "Scan.h"

#include "scanworker/WorkerClient.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#ifndef PICMERGE_WORKER_FROM_BIN
// The step from this program's folder to the worker's; with "." the second path tried lies in the
// same folder as the first.
#define PICMERGE_WORKER_FROM_BIN "."
#endif

namespace cli {

namespace {

// Beside this program in the build tree; in the private folder once
// installed (this program is in bin/, the worker is not).
std::string WorkerPath()
{
    const std::string beside = dsm::WorkerExecutablePath();
    if (access(beside.c_str(), X_OK) == 0)
        return beside;
    const std::size_t slash = beside.rfind('/');
    // The second piece keeps its slash: for "/usr/bin/worker" and a step of "../lib" this gives
    // "/usr/bin/../lib/worker". It is returned untested, so a worker absent there shows up when it
    // is launched.
    return beside.substr(0, slash) + "/" PICMERGE_WORKER_FROM_BIN + beside.substr(slash);
}

// The worker's client, and the end of its batch as a thread waits for it.
class Scanner {
public:
    Scanner()
        : launcher_(dsm::ExecutableLauncher(dsm::DefaultSpoolFolder(), WorkerPath()))
        , worker_(*launcher_, [this](std::optional<dsm::BatchId> ended) {
            {
                // Changed under the mutex, so news cannot slip in between a waiter's look at the
                // counter and its going to sleep.
                const std::lock_guard lock(mutex_);
                ++news_;
                // Once set it stays set: later news without a batch id must not undo the end.
                ended_ = ended_ || ended.has_value();
            }
            changed_.notify_all();
        })
    {
    }

    dsm::WorkerClient& Worker() { return worker_; }

    // The worker bounds every request it is sent and tells of each
    // answer: waiting for news needs no bound of its own.
    template <typename Take> auto Await(Take take)
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The counter is read before asking, and the lock is held while take() runs. A
            // callback arriving meanwhile blocks on the mutex and raises the counter once wait()
            // lets go, so the wait below sees the difference and take() is tried again.
            const std::uint64_t seen = news_;
            if (auto answer = take())
                return *answer;
            changed_.wait(lock, [&] { return news_ != seen; });
        }
    }

    // Waits for the batch's end, showing how far it is.
    void AwaitBatch(bool progress)
    {
        std::unique_lock lock(mutex_);
        std::string shown;
        while (!ended_) {
            const std::uint64_t seen = news_;
            // Also returns when the batch ended before the wait began, as the condition is tested
            // first.
            changed_.wait(lock, [&] { return ended_ || news_ != seen; });
            if (!progress || ended_)
                continue;
            const dsm::ScanProgress p = worker_.Progress();
            if (p.page == 0)
                continue;
            char line[80];
            // A negative permille means no share of the page is known, so the bytes read are shown
            // instead. Division cuts off: 456 permille shows as 45%.
            if (p.permille >= 0)
                std::snprintf(line, sizeof line, "scanning page %d: %d%%", p.page, p.permille / 10);
            else
                std::snprintf(line, sizeof line, "scanning page %d: %llu KiB", p.page,
                    static_cast<unsigned long long>(p.bytes / 1024));
            // Redrawn only when the text differs: 451 and 459 permille both read 45%.
            if (shown != line) {
                shown = line;
                std::fprintf(stderr, "\r\033[K%s", line);
            }
        }
        // Wipes the progress line so that later messages start on a clean one; nothing is sent
        // when nothing was drawn.
        if (!shown.empty())
            std::fputs("\r\033[K", stderr);
    }

private:
    // Declared before the client, which is built with a reference to it, and so destroyed after
    // it.
    std::unique_ptr<dsm::WorkerLauncher> launcher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Not reset anywhere, so a Scanner serves a single batch.
    bool ended_ = false;
    std::uint64_t news_ = 0;
    // Last: it calls back into what is above until it is gone.
    dsm::WorkerClient worker_;
};

std::vector<dsm::DeviceEntry> Find(Scanner& scanner)
{
    dsm::WorkerClient& worker = scanner.Worker();
    const int asked = worker.FindDevices(false);
    dsm::DevicesAnswer answer = scanner.Await([&] { return worker.TakeDevices(asked); });
    // An error counts only when no device came with it; otherwise the devices found are used and
    // the error is dropped.
    if (answer.devices.empty() && !answer.error.empty())
        throw ScanError("cannot look for scanners: " + answer.error);
    return std::move(answer.devices);
}

const char* KindName(dsm::ColourKind kind)
{
    switch (kind) {
    case dsm::ColourKind::Colour:
        return "colour";
    case dsm::ColourKind::Grey:
        return "grey";
    case dsm::ColourKind::BlackWhite:
        return "lineart";
    default:
        return "other";
    }
}

std::string Millimetres(double value)
{
    char text[32];
    // Rounds to a tenth, and %g drops a needless ".0": 215.88 becomes "215.9" and 297.04 becomes
    // "297".
    std::snprintf(text, sizeof text, "%g", std::round(value * 10) / 10);
    return text;
}

std::string Offered(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? std::string("none") : text;
}

dsm::ScanChoice Choose(const dsm::DeviceOptions& options, const ScanSettings& settings)
{
    dsm::ScanChoice choice;
    choice.device = options.name;
    choice.resolution = settings.resolution;
    choice.source = options.currentSource;
    if (settings.source != ScanSource::AsSet) {
        const bool feeder = settings.source == ScanSource::Feeder;
        // Emptied so that an empty name afterwards means that nothing matched. The first source of
        // the wanted sort wins.
        choice.source.clear();
        for (const std::string& source : options.sources) {
            if (dsm::NamesFeederSource(source) == feeder) {
                choice.source = source;
                break;
            }
        }
        // A device without a choice of source is a flatbed.
        if (choice.source.empty() && (feeder || !options.sources.empty()))
            throw ScanError(options.name + " has no " + (feeder ? "document feeder" : "flatbed")
                + " (its sources: " + Offered(options.sources) + ")");
    }
    if (settings.mode) {
        std::vector<std::string> kinds;
        bool found = false;
        for (const dsm::ModeChoice& mode : options.modes) {
            // Collected for the message below, so the loop runs on after a match.
            kinds.push_back(KindName(mode.kind));
            if (!found && mode.kind == *settings.mode) {
                choice.mode = mode;
                found = true;
            }
        }
        if (!found)
            throw ScanError(options.name + " offers no " + KindName(*settings.mode)
                + " mode (its modes: " + Offered(kinds) + ")");
    }
    return choice;
}

// The page size asked for, where the device's area holds it: the same rule
// the source's dialog offers its sizes by.
void ChoosePageSize(const dsm::DeviceOptions& options, dsm::PageSize size, dsm::ScanChoice& choice)
{
    std::vector<std::string> held;
    for (const dsm::PageSize offered : options.pageSizes)
        held.push_back(PageSizeName(offered));
    // Checked against the options passed in, so these must be read after the source and mode were
    // applied.
    if (std::find(options.pageSizes.begin(), options.pageSizes.end(), size) == options.pageSizes.end()) {
        const std::string area = options.areaWidth > 0 && options.areaHeight > 0
            ? "its scan area is " + Millimetres(options.areaWidth) + " x " + Millimetres(options.areaHeight) + " mm"
            : "it does not say how large its scan area is";
        throw ScanError(options.name + " has no room for " + PageSizeName(size) + " (" + area
            + "; page sizes it holds: " + Offered(held) + ")");
    }
    choice.pageSize = size;
}

} // namespace

const char* PageSizeName(dsm::PageSize size)
{
    switch (size) {
    case dsm::PageSize::A4:
        return "a4";
    case dsm::PageSize::Letter:
        return "letter";
    case dsm::PageSize::WholeArea:
        // Leaves the switch for the name below, which also covers a value outside the enumeration:
        // the result is never null.
        break;
    }
    return "whole";
}

std::vector<dsm::DeviceEntry> FindScanners()
{
    Scanner scanner;
    return Find(scanner);
}

ScannedPages ScanPages(const ScanSettings& settings, bool progress)
{
    Scanner scanner;
    dsm::WorkerClient& worker = scanner.Worker();
    std::string device = settings.device;
    if (device.empty()) {
        const std::vector<dsm::DeviceEntry> devices = Find(scanner);
        if (devices.empty())
            throw ScanError("no scanner found");
        device = devices.front().name;
    }
    const int asked = worker.OpenDevice(device);
    const dsm::OptionsAnswer opened = scanner.Await([&] { return worker.TakeOptions(asked); });
    if (!opened.error.empty())
        throw ScanError(device + ": " + opened.error);
    // Made from the options as first opened. A page size is added further down, once the device
    // has been read again.
    dsm::ScanChoice choice = Choose(opened.options, settings);
    if (settings.pageSize) {
        // The area may be another with the source and mode chosen: the
        // device is set to them and read again, as the dialog does.
        const int applied = worker.Apply(choice);
        const dsm::OptionsAnswer set = scanner.Await([&] { return worker.TakeOptions(applied); });
        if (!set.error.empty())
            throw ScanError(device + ": " + set.error);
        ChoosePageSize(set.options, *settings.pageSize, choice);
    }

    // The 1 is this batch's number, and Take must be given the same one.
    worker.Start(dsm::ScanRequest { choice.Feeder(), choice }, 1);
    scanner.AwaitBatch(progress);
    std::optional<dsm::BatchResult> result = worker.Take(1);
    ScannedPages scanned;
    // Reported as a fault with no pages rather than thrown, so the caller can still join the files
    // it has.
    if (!result) {
        scanned.fault = "the scanner's batch was lost";
        return scanned;
    }
    scanned.pages = std::move(result->pages);
    scanned.fault = std::move(result->error);
    if (progress)
        std::fprintf(stderr, "scanned %zu %s\n", scanned.pages.size(), scanned.pages.size() == 1 ? "page" : "pages");
    return scanned;
}

bool ReadPageRow(const dsm::Page& page, int y, std::vector<std::uint8_t>& stored, std::uint8_t* bgr)
{
    // The caller passes the same buffer for row after row, so it is allocated once and then
    // reused.
    stored.resize(page.RowBytes());
    if (!page.ReadRow(y, stored.data()))
        return false;
    const std::uint8_t* in = stored.data();
    switch (page.kind) {
    case dsm::DibKind::Rgb24:
        // Stored blue first, as the encoder takes it.
        std::memcpy(bgr, in, static_cast<std::size_t>(page.width) * 3);
        break;
    case dsm::DibKind::Gray8:
        for (int x = 0; x < page.width; ++x, bgr += 3)
            bgr[0] = bgr[1] = bgr[2] = in[x];
        break;
    // Eight pixels to a byte, the leftmost in the highest bit: pixel 10 is in byte 10 >> 3 = 1,
    // shifted down by 7 - (10 & 7) = 5.
    case dsm::DibKind::Bw1:
        // A set bit is black.
        for (int x = 0; x < page.width; ++x, bgr += 3)
            bgr[0] = bgr[1] = bgr[2] = (in[x >> 3] >> (7 - (x & 7)) & 1) ? 0 : 255;
        break;
    }
    return true;
}

} // namespace cli
