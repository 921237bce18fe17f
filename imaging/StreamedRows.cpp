/*
 * A worker thread decodes pictures one after another into a ring of rows, while the caller takes
 * finished rows through Next. The two meet at released_, the first row the caller still needs, and
 * produced_, the first row not yet made; these, stop_ and error_ are guarded by mutex_ and
 * announced through changed_. Pixels are written outside the lock, into slots already released. A
 * failure in the worker is kept as text and thrown again from Next.
 */
#include "imaging/StreamedRows.h"

#include "imaging/JpegImage.h"

#include <algorithm>
#include <cstring>

std::string DescribedError(const std::exception& error)
{
    const auto* codec = dynamic_cast<const EJPEGCodec*>(&error);
    if (codec && !codec->CodecText().empty())
        return std::string(error.what()) + ": " + codec->CodecText();
    return error.what();
}

namespace {
StreamedRowsFailure PictureFailure(const StreamedPicture& picture, const std::exception& error)
{
    return StreamedRowsFailure(picture.shown + ": " + DescribedError(error));
}
} // namespace

StreamedRows::StreamedRows(std::vector<StreamedPicture> pictures, const JoinLayout& layout, Damage damage,
    std::function<void(const std::string&)> warn)
    : pictures_(std::move(pictures))
    , layout_(layout)
    , damage_(damage)
    , warn_(std::move(warn))
    , rowBytes_(static_cast<std::size_t>(layout.width) * 3)
    , ringRows_(RingRows(rowBytes_, layout.height))
    , batch_(std::max<std::int64_t>(1, std::min<std::int64_t>(kBatch, ringRows_ - kJoinBandRows)))
    , ring_(pixelmemory::Allocate(rowBytes_ * static_cast<std::size_t>(ringRows_)))
{
    // Started last, because Produce uses the members set above.
    worker_ = std::thread([this] { Produce(); });
}

StreamedRows::~StreamedRows()
{
    {
        const std::lock_guard lock(mutex_);
        // The worker looks at stop_ only in WaitForRoom, so the join below can last until the
        // current batch, or a picture being decoded whole, is done.
        stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void StreamedRows::Next(std::int64_t first, int count, std::uint8_t** rows)
{
    std::unique_lock lock(mutex_);
    // Asking for `first` gives up every earlier row, whose slots the worker may then overwrite.
    released_ = first;
    changed_.notify_all();
    changed_.wait(lock, [&] { return produced_ >= first + count || error_; });
    // Rows finished before a failure are still handed out: with 32 rows made, Next(16, 16)
    // succeeds and Next(32, 16) throws.
    if (error_ && produced_ < first + count)
        throw StreamedRowsFailure(*error_);
    for (int i = 0; i < count; ++i)
        rows[i] = Row(first + i);
}

// Enough rows for kRingBytes; never fewer than the encoder's band and one
// row to decode into, never more than the picture has.
std::int64_t StreamedRows::RingRows(std::size_t rowBytes, std::int64_t height)
{
    const std::int64_t fit = static_cast<std::int64_t>(kRingBytes / std::max<std::size_t>(rowBytes, 1));
    // With room for only 5 rows, a height of 1000 gives 17, a height of 8 gives 8, and a height of
    // 0 gives 1, which keeps the modulo in Row valid.
    return std::min(std::max<std::int64_t>(fit, kJoinBandRows + 1), std::max<std::int64_t>(height, 1));
}

std::uint8_t* StreamedRows::Row(std::int64_t y)
{
    // In a ring of 17 rows, row 20 lies in slot 3, where row 3 was.
    return ring_.get() + static_cast<std::size_t>(y % ringRows_) * rowBytes_;
}

// Waits until rows [y, y + count) may be written; false when stopped.
bool StreamedRows::WaitForRoom(std::int64_t y, int count)
{
    std::unique_lock lock(mutex_);
    // With 17 slots and released_ at 16, rows up to 32 may be written; row 33 would overwrite row
    // 16 and has to wait.
    changed_.wait(lock, [&] { return stop_ || y + count - released_ <= ringRows_; });
    return !stop_;
}

void StreamedRows::Publish(std::int64_t y)
{
    {
        const std::lock_guard lock(mutex_);
        // The rows below `y` are complete before the lock is taken, so a caller that sees this
        // value under the mutex also sees their pixels.
        produced_ = y;
    }
    changed_.notify_all();
}

namespace {
// One line for the first warning of a picture; under Fail, the end.
void CheckDamage(const StreamedPicture& picture, const TJPEGRowReader& reader, bool& warned, Damage damage,
    const std::function<void(const std::string&)>& warn)
{
    if (warned || reader.Warnings() == 0)
        return;
    warned = true;
    const std::string text = picture.shown + ": " + reader.FirstWarning();
    if (damage == Damage::Fail)
        throw StreamedRowsFailure(text);
    // Runs on the worker thread, without mutex_ held.
    if (warn)
        warn(text);
}
} // namespace

void StreamedRows::Produce()
{
    std::size_t current = 0;
    // An exception leaving the thread's function would end the process, so it is turned into
    // error_ here.
    try {
        std::int64_t y = 0;
        for (const StreamedPicture& picture : pictures_) {
            if (!ProducePicture(picture, layout_.left[current], y))
                return;
            ++current;
        }
    } catch (const StreamedRowsFailure& f) {
        Fail(f.what());
    } catch (const std::exception& e) {
        Fail(DescribedError(e));
    }
}

// Decodes one picture into the ring from row `y` on; false when stopped.
bool StreamedRows::ProducePicture(const StreamedPicture& picture, int column, std::int64_t& y)
{
    if (picture.readRow)
        return ProduceOwnRows(picture, column, y);
    TJPEGImage jpeg;
    std::unique_ptr<TJPEGRowReader> reader;
    bool warned = false;
    try {
        // The reader works on jpeg's stream; jpeg is declared first and so is destroyed after it.
        picture.load(jpeg);
        reader = std::make_unique<TJPEGRowReader>(jpeg.StreamData(), jpeg.StreamSize(), true);
    } catch (const std::exception& e) {
        throw PictureFailure(picture, e);
    }
    CheckDamage(picture, *reader, warned, damage_, warn_);
    // A turn that needs other rows decodes the picture whole first; its
    // upright rows are then copied out of it.
    const bool whole = static_cast<bool>(picture.upright);
    pixelmemory::Block decoded;
    const std::size_t storedRow = static_cast<std::size_t>(reader->Width()) * 3;
    try {
        if (whole) {
            decoded = pixelmemory::Allocate(storedRow * static_cast<std::size_t>(reader->Height()));
            std::uint8_t* targets[kBatch];
            for (int row = 0; row < reader->Height();) {
                const int count = std::min(kBatch, reader->Height() - row);
                for (int i = 0; i < count; ++i)
                    targets[i] = decoded.get() + static_cast<std::size_t>(row + i) * storedRow;
                reader->ReadRows(targets, count);
                CheckDamage(picture, *reader, warned, damage_, warn_);
                row += count;
            }
        }
    } catch (const StreamedRowsFailure&) {
        // This text already names the picture; the handler below would add the name twice.
        throw;
    } catch (const std::exception& e) {
        throw PictureFailure(picture, e);
    }
    return PlaceRows(picture, column, y, [&](std::uint8_t** targets, int count, int first) {
        if (whole) {
            for (int i = 0; i < count; ++i)
                picture.upright(decoded.get(), reader->Width(), reader->Height(), first + i, targets[i]);
            return;
        }
        try {
            // The reader moves on by itself and ignores `first`, which relies on PlaceRows asking
            // for the rows in order, without gaps.
            reader->ReadRows(targets, count);
        } catch (const std::exception& e) {
            throw PictureFailure(picture, e);
        }
        CheckDamage(picture, *reader, warned, damage_, warn_);
        // Changes the rows inside the ring, before PlaceRows publishes them.
        if (picture.eachRow)
            for (int i = 0; i < count; ++i)
                picture.eachRow(targets[i], picture.width);
    });
}

// A picture that gives its rows itself (a scanned page from its spool).
bool StreamedRows::ProduceOwnRows(const StreamedPicture& picture, int column, std::int64_t& y)
{
    return PlaceRows(picture, column, y, [&](std::uint8_t** targets, int count, int first) {
        for (int i = 0; i < count; ++i) {
            if (!picture.readRow(first + i, targets[i]))
                throw StreamedRowsFailure(picture.shown + ": cannot read it back: " + std::strerror(errno));
        }
    });
}

// Puts one picture's rows into the ring from row `y` on, each on white with
// the picture from `column`: `fill` writes the picture's rows from `first`
// into `count` targets. False when stopped.
template <typename Fill>
bool StreamedRows::PlaceRows(const StreamedPicture& picture, int column, std::int64_t& y, Fill fill)
{
    // The picture must fit: column plus width may not exceed the joined width, or the right
    // margin's size wraps around. A picture 7 wide at column 1 of 10 has 3 white bytes before it
    // and 6 after.
    const std::size_t left = static_cast<std::size_t>(column) * 3;
    const std::size_t inside = static_cast<std::size_t>(picture.width) * 3;
    const std::int64_t top = y;
    const std::int64_t end = y + picture.height;
    std::uint8_t* targets[kBatch];
    while (y < end) {
        const int count = static_cast<int>(std::min<std::int64_t>(batch_, end - y));
        if (!WaitForRoom(y, count))
            return false;
        // Only the margins are cleared. The slot still holds an older row, so `fill` has to write
        // every byte of the picture's part.
        for (int i = 0; i < count; ++i) {
            std::uint8_t* row = Row(y + i);
            std::memset(row, 0xFF, left);
            std::memset(row + left + inside, 0xFF, rowBytes_ - left - inside);
            targets[i] = row + left;
        }
        fill(targets, count, static_cast<int>(y - top));
        y += count;
        Publish(y);
    }
    return true;
}

void StreamedRows::Fail(const std::string& text)
{
    {
        const std::lock_guard lock(mutex_);
        error_ = std::make_unique<std::string>(text);
    }
    changed_.notify_all();
}
