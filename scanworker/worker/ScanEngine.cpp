/*
 * Runs SANE on one thread of its own, fed by a queue of jobs: probes, tasks, batches and a final
 * quit. Callers queue work under lock_, and Run takes it in order, so the device is used on that
 * thread until it has been joined. A batch goes from DoBatch to ScanPage for a page and on to
 * ReadFrame for a frame, where the bytes read become rows in a spool file. Pages leave through the
 * batch's pageDone callback or inside the result, which waits for Take. Cancelling raises a mark
 * that the scan loops look at between steps.
 */
#include "worker/ScanEngine.h"

#include "worker/SaneOptions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace dsm {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
// What the spool is written in: about a mebibyte of rows at a time.
constexpr std::size_t kRowBatchBytes = 1 << 20;
// What a device may send for a line of the largest page (kMaxPixelsPerLine).
constexpr int kMaxBytesPerLine = 1 << 24;
} // namespace

ScanEngine::ScanEngine(const SaneApi& api, std::string spoolFolder, Notify notify)
    : api_(api)
    , spoolFolder_(std::move(spoolFolder))
    , notify_(std::move(notify))
{
    // Started in the body, not in the initialiser list: by now the members Run uses are all
    // constructed, whatever order they are declared in.
    thread_ = std::thread([this] { Run(); });
}

ScanEngine::~ScanEngine()
{
    // The highest mark there is covers whatever batch number is running, so a scan in progress
    // stops at its next check instead of going on to the end of the stack.
    cancelledUpTo_ = std::numeric_limits<std::uint32_t>::max();
    {
        std::lock_guard lock(lock_);
        // Jobs still waiting are dropped, so Quit is the next one Run sees after the job in hand.
        jobs_.clear();
        jobs_.push_back(Job { Command::Quit, {}, 0 });
    }
    wake_.notify_all();
    // The join comes before the resets, because until then the thread may still be using the
    // device.
    thread_.join();
    device_.reset();
    init_.reset();
}

// Blocks until the engine's thread has stored an answer; later calls copy that same answer without
// a new search. Must not be called from a task or callback on the engine's thread before then, as
// it would wait for itself.
DeviceInfo ScanEngine::Probe()
{
    StartProbe();
    std::unique_lock lock(lock_);
    probedWake_.wait(lock, [this] { return probed_.has_value(); });
    return *probed_;
}

// Only the first call queues a search; a later one returns at once and its callback is not kept.
// The callback runs on the engine's thread, from DoProbe.
void ScanEngine::StartProbe(std::function<void(const DeviceInfo&)> done)
{
    {
        std::lock_guard lock(lock_);
        if (probeAsked_)
            return;
        probeAsked_ = true;
        probeDone_ = std::move(done);
        jobs_.push_back(Job { Command::Probe, {}, 0 });
    }
    wake_.notify_all();
}

void ScanEngine::Post(std::function<void(SaneSession&)> task)
{
    {
        std::lock_guard lock(lock_);
        jobs_.push_back(Job { Command::Task, {}, 0, std::move(task) });
    }
    wake_.notify_all();
}

void ScanEngine::Start(const BatchSettings& settings, BatchId batch)
{
    {
        std::lock_guard lock(lock_);
        // Remembered for Cancel, which has to cover batches still in the queue as well as the one
        // running.
        lastStarted_ = std::max(lastStarted_, batch);
        jobs_.push_back(Job { Command::Scan, settings, batch });
    }
    wake_.notify_all();
}

// Raises the mark to the newest batch number given to Start: with 3 running and 4 waiting it
// becomes 4, and a later batch 5 lies above it. Taking the maximum means the mark never goes down,
// so a repeated call changes nothing.
void ScanEngine::Cancel()
{
    std::lock_guard lock(lock_);
    cancelledUpTo_ = std::max(cancelledUpTo_.load(), lastStarted_);
}

std::optional<BatchResult> ScanEngine::Take(BatchId batch)
{
    std::lock_guard lock(lock_);
    return result_.Take(batch);
}

void ScanEngine::Run()
{
    for (;;) {
        Job job;
        {
            // The lock is held only to take the job out. Running it unlocked lets Start, Post and
            // Cancel return at once while the device is busy.
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            job = jobs_.front();
            jobs_.pop_front();
        }
        if (job.command == Command::Quit)
            break;
        if (job.command == Command::Probe) {
            DoProbe();
            continue;
        }
        if (job.command == Command::Task) {
            // SANE is initialised by whichever job needs it first. If that fails the task still
            // runs and must look at the session's ready flag itself, as the one posted by List
            // does.
            if (!init_)
                init_.emplace(api_);
            SaneSession session { api_, init_->Ok(), device_, deviceName_ };
            job.task(session);
            continue;
        }
        running_ = job.batch;
        BatchResult result = DoBatch(job.settings);
        {
            // Stored before notify_ is called, and the lock let go again, because the callback
            // calls Take, which needs both the result and the lock.
            std::lock_guard lock(lock_);
            result_.Put(job.batch, std::move(result));
        }
        if (notify_)
            notify_(job.batch);
        // Only after the batch is told: some drivers' cancel never returns
        // after a failed read, and the pages and the reason must not wait
        // for it.
        if (device_)
            api_.cancel(device_.get());
    }
    // Normally the device is let go on the thread that used it; with the flag set, the destructor
    // does it after the join. Either way the device goes before init_, since a handle must be
    // closed while SANE is still initialised.
    if (!releaseOnDestruction_) {
        device_.reset();
        init_.reset();
    }
}

void ScanEngine::DoProbe()
{
    DeviceInfo info;
    if (!init_)
        init_.emplace(api_);
    if (!init_->Ok()) {
        info.error = "无法初始化 SANE";
    } else if (!device_) {
        // The one search of this opening: the dialog shows what it found.
        info.devices = ListDevices(api_, info.listError);
        if (info.devices.empty()) {
            info.error = "没有找到扫描仪";
        } else {
            SANE_Handle handle = nullptr;
            const std::string name = info.devices.front().name;
            const SANE_Status opened = api_.open(name.c_str(), &handle);
            if (opened != SANE_STATUS_GOOD || !handle) {
                info.error = DescribeStatus(api_, opened);
            } else {
                device_ = SaneDevice(api_, handle);
                deviceName_ = name;
                info.name = name;
            }
        }
    }
    if (device_) {
        info.found = true;
        if (info.name.empty())
            info.name = "SANE";
        feederSource_.clear();
        flatbedSource_.clear();
        const SANE_Option_Descriptor* d = FindOption(api_, device_.get(), SANE_NAME_SCAN_SOURCE).d;
        if (d && d->type == SANE_TYPE_STRING && d->constraint_type == SANE_CONSTRAINT_STRING_LIST
            && d->constraint.string_list) {
            // The list ends with a null pointer. The first value of each kind wins: if the second
            // and third of three name a feeder, the second becomes feederSource_ and the first
            // flatbedSource_.
            for (const SANE_String_Const* v = d->constraint.string_list; *v; ++v) {
                if (NamesFeederSource(*v)) {
                    if (feederSource_.empty())
                        feederSource_ = *v;
                } else if (flatbedSource_.empty()) {
                    flatbedSource_ = *v;
                }
            }
        }
        info.hasFeeder = !feederSource_.empty();
    }
    std::function<void(const DeviceInfo&)> done;
    {
        // The answer is published under the lock for Probe, and the callback moved out so that it
        // runs unlocked and may call the engine itself.
        std::lock_guard lock(lock_);
        probed_ = info;
        done = std::move(probeDone_);
    }
    probedWake_.notify_all();
    if (done)
        done(info);
}

// Needs an open device. False when the device has no source option, when the option is not a
// string with room for a value, or when the device refuses the value.
bool ScanEngine::SetSource(const std::string& value)
{
    const SaneOption option = FindOption(api_, device_.get(), SANE_NAME_SCAN_SOURCE);
    if (!option || option.d->type != SANE_TYPE_STRING || option.d->size <= 0)
        return false;
    return SetString(api_, device_.get(), option, value) == SANE_STATUS_GOOD;
}

// The resolution the device reports now, or 0 when it has no numeric option or will not tell.
double ScanEngine::Resolution()
{
    const SaneOption option = FindOption(api_, device_.get(), SANE_NAME_SCAN_RESOLUTION);
    if (!option.Numeric())
        return 0;
    // The option's size is in bytes and may cover several words. The extra word means value[0]
    // exists even for a size below one word: 4 bytes give two words, 0 bytes give one.
    std::vector<SANE_Word> value(static_cast<std::size_t>(option.d->size) / sizeof(SANE_Word) + 1, 0);
    if (api_.control_option(device_.get(), option.index, SANE_ACTION_GET_VALUE, value.data(), nullptr)
        != SANE_STATUS_GOOD)
        return 0;
    return option.ToDouble(value[0]);
}

// Scans pages until the stack is empty, a flatbed page is done, or something fails. Pages finished
// before a failure or a cancel are kept, so a result may hold both pages and an error.
BatchResult ScanEngine::DoBatch(const BatchSettings& settings)
{
    BatchResult result;
    progressPage_ = 0;
    progressPermille_ = 0;
    progressBytes_ = 0;
    // Without a prepare step the feeder is used only if the probe found a source for it; with one,
    // prepare has chosen the source and the request is taken as it stands.
    bool feeder = settings.feeder && !feederSource_.empty();
    if (settings.prepare) {
        if (!init_)
            init_.emplace(api_);
        SaneSession session { api_, init_->Ok(), device_, deviceName_ };
        if (std::optional<std::string> error = settings.prepare(session)) {
            result.error = *error;
            return result;
        }
        feeder = settings.feeder;
    }
    if (!device_) {
        result.error = "没有找到扫描仪";
        return result;
    }
    if (!settings.prepare) {
        if (feeder)
            SetSource(feederSource_);
        else if (!flatbedSource_.empty())
            SetSource(flatbedSource_);
    }

    int pagesDone = 0;
    for (;;) {
        if (Cancelled()) {
            result.cancelled = true;
            result.error = DescribeStatus(api_, SANE_STATUS_CANCELLED);
            break;
        }
        std::optional<Page> page;
        std::string error;
        progressPage_ = pagesDone + 1;
        progressPermille_ = 0;
        const SANE_Status status = ScanPage(page, error);
        if (status == SANE_STATUS_GOOD && page) {
            ++pagesDone;
            // A caller with pageDone gets each page while the next is still to be scanned, and
            // result.pages then stays empty.
            if (settings.pageDone)
                settings.pageDone(std::move(*page));
            else
                result.pages.push_back(std::move(*page));
            if (!feeder)
                break;
            continue;
        }
        if (status == SANE_STATUS_CANCELLED || Cancelled()) {
            // Cancelled here or at the device: the page in progress is gone.
            result.cancelled = true;
            result.error = DescribeStatus(api_, SANE_STATUS_CANCELLED);
        } else if (status == SANE_STATUS_NO_DOCS && feeder && pagesDone > 0) {
            // The feeder ran empty: the normal end of a stack.
        } else {
            result.error = error.empty() ? DescribeStatus(api_, status) : error;
        }
        break;
    }
    return result;
}

// Scans one page, which is one frame, or several for a three-pass colour page. Only the first
// frame creates the page and its spool file. An empty error with a bad status leaves DoBatch to
// describe the status, and DoBatch uses the page only when the status is good.
SANE_Status ScanEngine::ScanPage(std::optional<Page>& page, std::string& error)
{
    for (bool first = true;; first = false) {
        const SANE_Status started = api_.start(device_.get());
        if (started != SANE_STATUS_GOOD)
            return started;
        // Asked again after the start: before it a device may only guess.
        SANE_Parameters p {};
        const SANE_Status got = api_.get_parameters(device_.get(), &p);
        if (got != SANE_STATUS_GOOD)
            return got;
        const std::optional<SANE_Frame> format = FrameFormatOf(p);
        const FrameShape frame { format.value_or(SANE_FRAME_GRAY), p.depth, p.pixels_per_line,
            p.bytes_per_line };
        const std::optional<DibKind> kind = format ? DibKindFor(frame) : std::nullopt;
        // On the first frame page is still empty, and the test of first keeps it from being read.
        // Later frames must be single channels of the same width going into an Rgb24 page, or
        // their rows would not line up with those already spooled.
        if (!kind || p.pixels_per_line > kMaxPixelsPerLine || p.bytes_per_line > kMaxBytesPerLine
            || (!first
                && (page->kind != DibKind::Rgb24 || frame.format == SANE_FRAME_RGB
                    || frame.format == SANE_FRAME_GRAY || p.pixels_per_line != page->width))) {
            error = "扫描仪送来的图像格式不受支持";
            return SANE_STATUS_UNSUPPORTED;
        }
        if (first) {
            std::optional<SpoolFile> spool = SpoolFile::Create(spoolFolder_);
            if (!spool) {
                error = "无法建立临时文件：" + std::string(std::strerror(errno));
                return SANE_STATUS_IO_ERROR;
            }
            page.emplace(Page { std::move(*spool), *kind, p.pixels_per_line, 0, 0, 0 });
            page->xDpi = page->yDpi = Resolution();
        }
        // A three-pass colour page is a third done after each frame.
        const bool onePass = frame.format == SANE_FRAME_GRAY || frame.format == SANE_FRAME_RGB;
        frameShare_ = onePass ? 1 : 3;
        frameIndex_ = first ? 0 : frameIndex_ + 1;
        const SANE_Status read = ReadFrame(frame, p.lines, first, *page, error);
        if (read != SANE_STATUS_GOOD) {
            page.reset();
            return read;
        }
        if (p.last_frame)
            break;
    }
    if (page->height <= 0) {
        page.reset();
        error = "扫描仪没有送来图像数据";
        return SANE_STATUS_IO_ERROR;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status ScanEngine::ReadFrame(
    const FrameShape& frame, SANE_Int lines, bool first, Page& page, std::string& error)
{
    const std::size_t lineBytes = static_cast<std::size_t>(frame.bytesPerLine);
    const std::size_t rowBytes = page.RowBytes();
    // The first frame decides the height; later frames fill in what it has.
    const std::int64_t limit
        = first ? (lines >= 0 ? lines : std::numeric_limits<std::int64_t>::max()) : page.height;
    // Holds at least one whole line. The limit checked in ScanPage keeps it at 16 MiB or less, so
    // its size fits the SANE_Int passed to read.
    std::vector<std::uint8_t> chunk(std::max(kReadChunk, lineBytes));
    // Only a line split between two reads is put together here; whole lines
    // are converted where they were read.
    std::vector<std::uint8_t> line(lineBytes);
    // Rows go to the spool a batch at a time: one call for many rows.
    const std::size_t batchRows = std::max<std::size_t>(1, kRowBatchBytes / rowBytes);
    std::vector<std::uint8_t> batch(batchRows * rowBytes);
    std::size_t batched = 0;
    std::int64_t batchStart = 0;
    const auto flush = [&]() -> bool {
        const bool ok = batched == 0
            || page.rows.Write(
                static_cast<std::uint64_t>(batchStart) * rowBytes, batch.data(), batched * rowBytes);
        if (!ok)
            error = "无法写入临时文件：" + std::string(std::strerror(errno));
        batched = 0;
        return ok;
    };
    std::size_t filled = 0;
    std::int64_t y = 0;
    int emptyReads = 0;
    for (;;) {
        if (Cancelled()) {
            api_.cancel(device_.get());
            return SANE_STATUS_CANCELLED;
        }
        SANE_Int length = 0;
        const SANE_Status status
            = api_.read(device_.get(), chunk.data(), static_cast<SANE_Int>(chunk.size()), &length);
        if (status == SANE_STATUS_EOF)
            break;
        if (status != SANE_STATUS_GOOD)
            return status;
        // The length comes from a backend, so it is held to what the buffer can contain before
        // anything is copied by it.
        length = std::clamp<SANE_Int>(length, 0, static_cast<SANE_Int>(chunk.size()));
        // A backend whose connection is gone may answer "good, nothing" for
        // ever: wait a little between such answers instead of spinning a
        // core; whoever watches the progress ends it.
        if (length == 0) {
            if (++emptyReads > 100)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        emptyReads = 0;
        progressBytes_ += static_cast<std::uint64_t>(length);
        const std::uint8_t* data = chunk.data();
        std::size_t left = static_cast<std::size_t>(length);
        while (left > 0) {
            const std::uint8_t* whole = nullptr;
            // With lines of 30000 bytes, a read of 65536 gives two whole lines converted in place
            // and 5536 bytes kept in line; the next read first supplies the missing 24464.
            if (filled == 0 && left >= lineBytes) {
                whole = data;
                data += lineBytes;
                left -= lineBytes;
            } else {
                const std::size_t take = std::min(left, lineBytes - filled);
                std::memcpy(line.data() + filled, data, take);
                filled += take;
                data += take;
                left -= take;
                if (filled < lineBytes)
                    break;
                filled = 0;
                whole = line.data();
            }
            if (y >= limit)
                continue; // more than the device announced: not part of the page
            if ((y + 1) * static_cast<std::int64_t>(rowBytes) > static_cast<std::int64_t>(kMaxImageBytes)) {
                error = "图像太大";
                return SANE_STATUS_NO_MEM;
            }
            if (batched == 0) {
                batchStart = y;
                // A later frame of a three-pass page adds its channel to
                // what the frames before left.
                const std::size_t span = static_cast<std::size_t>(
                    std::min<std::int64_t>(static_cast<std::int64_t>(batchRows), limit - y));
                // Read back before any row of the batch is converted, or flushing would wipe the
                // channels already there. The span stops at the page's end: at 140 rows a batch,
                // row 980 of 1000 reads back 20.
                if (!first
                    && !page.rows.Read(
                        static_cast<std::uint64_t>(y) * rowBytes, batch.data(), span * rowBytes)) {
                    error = "无法读取临时文件";
                    return SANE_STATUS_IO_ERROR;
                }
            }
            ConvertLine(frame, page.kind, whole, batch.data() + batched * rowBytes);
            ++batched;
            ++y;
            if (batched == batchRows && !flush())
                return SANE_STATUS_IO_ERROR;
            const std::int64_t height = first ? lines : page.height;
            if (height > 0) {
                // In the second of three frames, at row 500 of 1000, this is (1000 + 500) * 1000 /
                // 3000 = 500. A height the device has not announced gives -1 instead.
                const std::int64_t done = (frameIndex_ * height + std::min(y, height)) * 1000;
                progressPermille_
                    = static_cast<int>(std::min<std::int64_t>(1000, done / (frameShare_ * height)));
            } else {
                progressPermille_ = -1;
            }
        }
    }
    // Writes the last, partly filled batch; the height is set only after that has worked.
    if (!flush())
        return SANE_STATUS_IO_ERROR;
    if (first)
        page.height = static_cast<int>(y);
    return SANE_STATUS_GOOD;
}

} // namespace dsm
