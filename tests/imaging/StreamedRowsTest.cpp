/*
 * Checks StreamedRows, which joins pictures into one tall picture and hands out its rows in bands
 * while a thread of its own fills a ring behind them. The pictures are either computed from a
 * formula or made as JPEG streams; Stacked lays them out, Drain pulls their rows through Next, and
 * the tests compare these with rows built separately here. The row callbacks run on the ring's
 * thread, so the counters they share with a test are atomic and are declared before the ring,
 * which must be destroyed first. The tests go from row order and the ring's limit through damage
 * and failures to turned pictures and early destruction.
 */
#include "imaging/StreamedRows.h"
#include "imaging/Join.h"
#include "imaging/JpegImage.h"

#include "support/JpegFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include <jerror.h>

namespace {

using Row = std::vector<std::uint8_t>;

// Waits up to `seconds` for `done`; fails naming `what` otherwise.
bool WaitFor(const std::function<bool()>& done, int seconds, const std::string& what)
{
    // The steady clock keeps a change of the system time from cutting the wait short or drawing it
    // out.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            // ADD_FAILURE does not leave the function, so the caller learns of the timeout from
            // the false result and decides whether to go on.
            ADD_FAILURE() << "waited " << seconds << " s for " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Destroys `rows` on a thread of its own, bounded: a ring that does not
// stop its thread would hang the run.
void DestroyWithin(std::unique_ptr<StreamedRows>& rows, int seconds)
{
    std::atomic<bool> done { false };
    std::thread destroying([&] {
        rows.reset();
        // Set only after reset() has returned, so a true value means that the destructor has
        // finished, not merely begun.
        done = true;
    });
    if (!WaitFor([&] { return done.load(); }, seconds, "the ring to stop its thread")) {
        std::fprintf(stderr, "the ring's thread did not stop\n");
        // Returning is no way out here: the other thread still uses `rows` and `done` by
        // reference, and destroying an unjoined std::thread would end the program anyway.
        std::abort();
    }
    destroying.join();
}

// A picture whose rows are made here: pixel (x, y) of picture `id` is
// blue x, green y (low byte), red id * 16 + y / 256.
void KnownPixel(int id, int x, int y, std::uint8_t* bgr)
{
    // The casts keep the low byte, so blue repeats every 256 columns. Row 300 of picture 2 has
    // green 44 and red 2 * 16 + 1 = 33; without the row's high part in red, rows 44 and 300 would
    // look alike.
    bgr[0] = static_cast<std::uint8_t>(x);
    bgr[1] = static_cast<std::uint8_t>(y);
    bgr[2] = static_cast<std::uint8_t>(id * 16 + y / 256);
}

// `seen` is told of a row before its pixels are written. A test that hears of row n therefore
// knows that the rows before n are made, but not yet row n itself.
StreamedPicture Known(int id, int width, int height, std::function<void(int row)> seen = nullptr)
{
    StreamedPicture p;
    p.shown = "picture " + std::to_string(id);
    p.width = width;
    p.height = height;
    // Captured by value, because the picture and its copies outlive this call. Whatever `seen`
    // itself refers to must still outlive the ring.
    p.readRow = [id, width, seen](int row, std::uint8_t* out) {
        if (seen)
            seen(row);
        for (int x = 0; x < width; ++x)
            KnownPixel(id, x, row, out + x * 3);
        return true;
    };
    return p;
}

// The size is the caller's to give and is not taken from the stream: it is the size of the picture
// as joined, so a quarter turn needs width and height swapped.
StreamedPicture Jpeg(const std::string& name, const Bytes& stream, int width, int height)
{
    StreamedPicture p;
    p.shown = name;
    p.width = width;
    p.height = height;
    // The bytes are owned by a shared_ptr that frees them with std::free, matching malloc. Copies
    // of the picture share this one block, which lives as long as any of them can still load it.
    auto held
        = std::shared_ptr<std::uint8_t>(static_cast<std::uint8_t*>(std::malloc(stream.size())), std::free);
    std::memcpy(held.get(), stream.data(), stream.size());
    const std::size_t size = stream.size();
    p.load = [held, size](TJPEGImage& jpeg) { jpeg.ReadJpegStream(held, size); };
    return p;
}

// Joined from top to bottom, each centred (the odd column on the right).
JoinLayout Stacked(const std::vector<std::pair<int, int>>& sizes)
{
    JoinLayout layout;
    for (const auto& [w, h] : sizes)
        layout.width = std::max<std::int64_t>(layout.width, w);
    // A second pass, since the left margins depend on the final width. With widths 5 and 8, the
    // first picture gets left (8 - 5) / 2 = 1, which leaves 2 columns on its right.
    for (const auto& [w, h] : sizes) {
        layout.left.push_back(static_cast<int>((layout.width - w) / 2));
        // The height so far is the top of this picture, so it is stored before the picture's own
        // height is added.
        layout.top.push_back(layout.height);
        layout.height += h;
    }
    return layout;
}

// Every row, asked for as the encoder asks: bands of kJoinBandRows.
std::vector<Row> Drain(StreamedRows& rows, const JoinLayout& layout)
{
    std::vector<Row> all;
    const std::size_t bytes = static_cast<std::size_t>(layout.width) * 3;
    for (std::int64_t first = 0; first < layout.height; first += kJoinBandRows) {
        // The last band may be shorter: 265 rows make 16 full bands and one of 9.
        const int count = static_cast<int>(std::min<std::int64_t>(kJoinBandRows, layout.height - first));
        std::uint8_t* band[kJoinBandRows];
        rows.Next(first, count, band);
        // Copied at once, because the pointers lead into rows that the ring may reuse after the
        // next call of Next.
        for (int i = 0; i < count; ++i)
            all.emplace_back(band[i], band[i] + bytes);
    }
    return all;
}

Row White(int pixels)
{
    return Row(static_cast<std::size_t>(pixels) * 3, 0xFF);
}

Row KnownRow(int id, int width, int y)
{
    Row row(static_cast<std::size_t>(width) * 3);
    for (int x = 0; x < width; ++x)
        KnownPixel(id, x, y, row.data() + x * 3);
    return row;
}

// The joined row: white, then the picture's row, then white.
Row Placed(int left, const Row& inside, int joinedWidth)
{
    Row row = White(left);
    row.insert(row.end(), inside.begin(), inside.end());
    // The right margin is what remains: 8 joined columns less 1 on the left and 5 inside leave 2.
    // The size is in bytes, hence the division by 3.
    const Row right = White(joinedWidth - left - static_cast<int>(inside.size() / 3));
    row.insert(row.end(), right.begin(), right.end());
    return row;
}

Row ReferenceRow(const ReferencePicture& picture, int y)
{
    Row row;
    for (int x = 0; x < picture.width; ++x) {
        // TColor holds red in its lowest byte and blue in its third, whereas joined rows are
        // stored blue, green, red.
        const TColor c = picture.At(x, y);
        row.push_back(static_cast<std::uint8_t>(c >> 16)); // blue
        row.push_back(static_cast<std::uint8_t>(c >> 8)); // green
        row.push_back(static_cast<std::uint8_t>(c)); // red
    }
    return row;
}

TEST(StreamedRows, RowsArriveInOrderAcrossPictures)
{
    // Heights across the ring's batches (64) and the encoder's bands (16),
    // widths that centre with an odd difference.
    const std::vector<std::pair<int, int>> sizes = { { 5, 70 }, { 8, 1 }, { 3, 130 }, { 8, 64 } };
    // Written out instead of read from the layout, so that a mistake in Stacked would show as
    // well.
    const int left[] = { 1, 0, 2, 0 };
    std::vector<StreamedPicture> pictures;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        pictures.push_back(Known(static_cast<int>(i) + 1, sizes[i].first, sizes[i].second));
    const JoinLayout layout = Stacked(sizes);
    StreamedRows rows(pictures, layout, Damage::Fail, nullptr);
    const std::vector<Row> got = Drain(rows, layout);
    // 70 + 1 + 130 + 64 rows. The band from row 64 to 79 takes in the end of the first picture,
    // the whole second one and the start of the third.
    ASSERT_EQ(got.size(), 265u);
    std::size_t y = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        for (int row = 0; row < sizes[i].second; ++row, ++y) {
            SCOPED_TRACE("picture " + std::to_string(i + 1) + " row " + std::to_string(row));
            ASSERT_EQ(got[y], Placed(left[i], KnownRow(static_cast<int>(i) + 1, sizes[i].first, row), 8));
        }
    }
}

TEST(StreamedRows, JpegPicturesColourAndGreyOfOddWidths)
{
    // libjpeg's own stream and its own decoding of it.
    const Bytes colour = MakeJpeg(7, 21, Stored::YCbCr, Quarters);
    const Bytes grey = MakeJpeg(4, 9, Stored::Grey, GreyQuarters);
    const Bytes wide = MakeJpeg(13, 3, Stored::YCbCr, Quarters, true);
    const ReferencePicture expected[] = { ReferenceDecoding(colour, false), ReferenceDecoding(grey, false),
        ReferenceDecoding(wide, false) };
    const JoinLayout layout = Stacked({ { 7, 21 }, { 4, 9 }, { 13, 3 } });
    StreamedRows rows(
        { Jpeg("colour.jpg", colour, 7, 21), Jpeg("grey.jpg", grey, 4, 9), Jpeg("wide.jpg", wide, 13, 3) },
        layout, Damage::Fail, nullptr);
    const std::vector<Row> got = Drain(rows, layout);
    ASSERT_EQ(got.size(), 33u);
    // The joined width is 13, so width 7 is placed at 3 and width 4 at 4, with the odd column on
    // the right.
    const int left[] = { 3, 4, 0 };
    std::size_t y = 0;
    for (int i = 0; i < 3; ++i)
        for (int row = 0; row < expected[i].height; ++row, ++y) {
            SCOPED_TRACE("picture " + std::to_string(i) + " row " + std::to_string(row));
            ASSERT_EQ(got[y], Placed(left[i], ReferenceRow(expected[i], row), 13));
        }
}

TEST(StreamedRows, TheRingNeverRunsAheadOfWhatItHolds)
{
    // 4 MiB of 150000-byte rows: a ring of 27 rows.
    constexpr int kWidth = 50000;
    constexpr int kHeight = 200;
    // 4194304 / 150000 is 27.96, and only whole rows count.
    constexpr std::int64_t kRing = 27;
    std::atomic<std::int64_t> released { 0 };
    std::atomic<std::int64_t> filled { 0 };
    std::atomic<std::int64_t> ahead { -1 }; // the first row made too early
    auto seen = [&](int row) {
        // With the encoder at row `released`, the ring may hold rows up to released + 26. Making
        // row released + 27 would overwrite a row still held; only the first such row is kept for
        // the message.
        if (row >= released + kRing && ahead < 0)
            ahead = row;
        filled = row + 1;
    };
    const JoinLayout layout = Stacked({ { kWidth, kHeight } });
    StreamedRows rows({ Known(1, kWidth, kHeight, seen) }, layout, Damage::Fail, nullptr);
    for (std::int64_t first = 0; first < kHeight; first += kJoinBandRows) {
        const int count = static_cast<int>(std::min<std::int64_t>(kJoinBandRows, kHeight - first));
        std::uint8_t* band[kJoinBandRows];
        // Set before Next, which lets the ring go on at once. Set afterwards, a row rightly made
        // during the call would be counted as too early.
        released = first;
        rows.Next(first, count, band);
        // The ring fills as far as it may while these rows are held; they
        // must still be what they were.
        ASSERT_TRUE(
            WaitFor([&] { return filled >= std::min<std::int64_t>(first + kJoinBandRows + 1, kHeight); }, 10,
                "the ring to fill behind row " + std::to_string(first)));
        // Compared only after the ring has moved on past the band, so a held row that was
        // overwritten would be found here.
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(Row(band[i], band[i] + kWidth * 3), KnownRow(1, kWidth, static_cast<int>(first) + i))
                << "row " << first + i;
        ASSERT_EQ(ahead, -1) << "made while row " << first << " was held";
    }
}

TEST(StreamedRows, ADamagedPictureWarnsOnceOrEnds)
{
    const Bytes whole = MakeJpeg(6, 40, Stored::YCbCr, Quarters);
    const Bytes cut = CutOff(whole);
    const JoinLayout layout = Stacked({ { 6, 20 }, { 6, 40 }, { 6, 20 } });
    // libjpeg's own words for a stream that ends early.
    jpeg_error_mgr errors {};
    // Fills in libjpeg's message table, so the expected text follows the library the test is built
    // with.
    jpeg_std_error(&errors);
    const std::string expected = std::string("cut.jpg: ") + errors.jpeg_message_table[JWRN_JPEG_EOF];
    {
        SCOPED_TRACE("Warn");
        std::vector<std::string> warnings;
        StreamedRows rows({ Known(1, 6, 20), Jpeg("cut.jpg", cut, 6, 40), Known(3, 6, 20) }, layout,
            Damage::Warn, [&](const std::string& text) { warnings.push_back(text); });
        const std::vector<Row> got = Drain(rows, layout);
        ASSERT_EQ(got.size(), 80u);
        // Compared as a whole list, so a second warning fails the test just as a missing one does.
        EXPECT_EQ(warnings, std::vector<std::string> { expected });
        // The pictures after it are whole.
        for (int row = 0; row < 20; ++row)
            EXPECT_EQ(got[60 + static_cast<std::size_t>(row)], KnownRow(3, 6, row));
    }
    {
        SCOPED_TRACE("Fail");
        bool warned = false;
        StreamedRows rows({ Known(1, 6, 20), Jpeg("cut.jpg", cut, 6, 40), Known(3, 6, 20) }, layout,
            Damage::Fail, [&](const std::string&) { warned = true; });
        std::uint8_t* band[kJoinBandRows];
        // Rows 0 to 15 lie within the first picture's 20, so they must arrive although the picture
        // after it is damaged.
        rows.Next(0, 16, band); // the first picture's rows come
        EXPECT_EQ(Row(band[15], band[15] + 18), KnownRow(1, 6, 15));
        try {
            Drain(rows, layout);
            ADD_FAILURE() << "a damaged picture did not end the join";
        } catch (const StreamedRowsFailure& e) {
            // The text is the same as the warning's; only the way it reaches the caller differs.
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_FALSE(warned);
    }
}

TEST(StreamedRows, APictureThatCannotBeReadEndsTheJoinNamingIt)
{
    StreamedPicture notJpeg = Jpeg("notes.txt", Bytes { 'h', 'e', 'l', 'l', 'o' }, 4, 4);
    StreamedPicture unreadable = Known(2, 4, 4);
    unreadable.shown = "scanned page 2";
    // Rows 0 and 1 succeed and row 2 fails. errno belongs to the thread that sets it, so the
    // reason must be picked up on the thread that ran this callback.
    unreadable.readRow = [](int row, std::uint8_t*) {
        errno = EIO;
        return row < 2;
    };
    struct Case {
        StreamedPicture picture;
        std::string start;
    };
    const std::vector<Case> cases = {
        { notJpeg, "notes.txt: " },
        { unreadable, "scanned page 2: cannot read it back: " + std::string(std::strerror(EIO)) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const JoinLayout layout = Stacked({ { 4, 4 }, { 4, 4 } });
        // Damage::Warn is chosen on purpose: it lets a damaged picture pass with a warning, but
        // not one that cannot be read at all.
        StreamedRows rows({ Known(1, 4, 4), c.picture }, layout, Damage::Warn, nullptr);
        try {
            Drain(rows, layout);
            ADD_FAILURE() << "the join went on";
        } catch (const StreamedRowsFailure& e) {
            // Only the start is compared, since the reason given after "notes.txt: " is not fixed
            // here.
            EXPECT_EQ(std::string(e.what()).substr(0, c.start.size()), c.start);
            EXPECT_GT(std::string(e.what()).size(), c.start.size() - 1);
        }
    }
}

TEST(StreamedRows, ATurnedPictureIsMadeUprightFromItsWholeDecoding)
{
    const Bytes stream = MakeJpeg(5, 3, Stored::YCbCr, Quarters);
    const ReferencePicture decoded = ReferenceDecoding(stream, false);
    // Turned a quarter: 3 wide, 5 tall; row r of the upright picture is
    // column r of the stored one.
    StreamedPicture turned = Jpeg("turned.jpg", stream, 3, 5);
    // `width` and `height` are those of the stored picture, 5 and 3, so an upright row has
    // `height` pixels. Pixel 1 of upright row 2 is stored pixel 1 * 5 + 2 = 7, at byte 21.
    turned.upright = [](const std::uint8_t* whole, int width, int height, int row, std::uint8_t* out) {
        for (int x = 0; x < height; ++x)
            std::memcpy(out + x * 3, whole + (static_cast<std::size_t>(x) * width + row) * 3, 3);
    };
    StreamedPicture mirrored = Jpeg("mirrored.jpg", stream, 5, 3);
    mirrored.eachRow = [](std::uint8_t* row, int width) {
        // Stops at half the width, or each pair would be swapped back. Of 5 pixels, 0 and 4 change
        // places, then 1 and 3, and the middle one stays.
        for (int x = 0; x < width / 2; ++x)
            for (int c = 0; c < 3; ++c)
                std::swap(row[x * 3 + c], row[(width - 1 - x) * 3 + c]);
    };
    const JoinLayout layout = Stacked({ { 3, 5 }, { 5, 3 } });
    StreamedRows rows({ turned, mirrored }, layout, Damage::Fail, nullptr);
    const std::vector<Row> got = Drain(rows, layout);
    ASSERT_EQ(got.size(), 8u);
    // The stored picture as one block of 15-byte rows without padding, the form in which `upright`
    // receives it.
    const Row all = [&] {
        Row r;
        for (int y = 0; y < 3; ++y) {
            const Row one = ReferenceRow(decoded, y);
            r.insert(r.end(), one.begin(), one.end());
        }
        return r;
    }();
    for (int row = 0; row < 5; ++row) {
        Row column;
        for (int x = 0; x < 3; ++x)
            column.insert(column.end(), all.begin() + (x * 5 + row) * 3, all.begin() + (x * 5 + row) * 3 + 3);
        // The turned picture is 3 wide in a join of 5, so it has one white column on either side.
        EXPECT_EQ(got[static_cast<std::size_t>(row)], Placed(1, column, 5)) << "turned row " << row;
    }
    for (int row = 0; row < 3; ++row) {
        Row reversed;
        const Row one = ReferenceRow(decoded, row);
        for (int x = 4; x >= 0; --x)
            reversed.insert(reversed.end(), one.begin() + x * 3, one.begin() + x * 3 + 3);
        // The mirrored rows follow the 5 turned ones and fill the joined width, so they need no
        // margins.
        EXPECT_EQ(got[5 + static_cast<std::size_t>(row)], reversed) << "mirrored row " << row;
    }
}

TEST(StreamedRows, StoppedMidStreamItsThreadEnds)
{
    // Destroyed before a row is asked for, after a few bands of a picture
    // far taller than the ring, and while a picture turned whole is held:
    // each time the thread ends and nothing is left behind (the sanitizer
    // build finds what leaks).
    const Bytes stream = MakeJpeg(64, 64, Stored::YCbCr, Quarters);
    {
        const JoinLayout layout = Stacked({ { 3000, 100000 } });
        auto rows = std::make_unique<StreamedRows>(
            std::vector<StreamedPicture> { Known(1, 3000, 100000) }, layout, Damage::Fail, nullptr);
        DestroyWithin(rows, 10);
    }
    // A 27-row ring filled 11 rows at a time: with the encoder at row 0 it
    // is full at 22 rows, at row 16 at 33; it waits for room when stopped.
    for (const auto& [bands, full] : { std::pair { 0, 22 }, std::pair { 2, 33 } }) {
        SCOPED_TRACE(bands);
        std::atomic<int> filled { 0 };
        const JoinLayout layout = Stacked({ { 50000, 1000 } });
        auto rows = std::make_unique<StreamedRows>(
            std::vector<StreamedPicture> { Known(1, 50000, 1000, [&](int row) { filled = row + 1; }) },
            layout, Damage::Fail, nullptr);
        std::uint8_t* band[kJoinBandRows];
        for (int b = 0; b < bands; ++b)
            rows->Next(b * kJoinBandRows, kJoinBandRows, band);
        // EXPECT rather than ASSERT, so that a timeout still goes on to DestroyWithin instead of
        // leaving the ring to a destructor without a time limit. `full` is captured by a copy of
        // its own because C++17 lambdas cannot capture a structured binding directly.
        EXPECT_TRUE(WaitFor([&, full = full] { return filled >= full; }, 10, "the ring to fill"));
        DestroyWithin(rows, 10);
    }
    StreamedPicture turned = Jpeg("turned.jpg", stream, 64, 64);
    // Copies the rows unchanged; what matters is that `upright` is set, which makes the ring hold
    // the whole decoding.
    turned.upright = [](const std::uint8_t* whole, int width, int, int row, std::uint8_t* out) {
        std::memcpy(
            out, whole + static_cast<std::size_t>(row) * width * 3, static_cast<std::size_t>(width) * 3);
    };
    const JoinLayout layout = Stacked({ { 64, 64 }, { 64, 64 } });
    auto rows = std::make_unique<StreamedRows>(
        std::vector<StreamedPicture> { turned, turned }, layout, Damage::Fail, nullptr);
    std::uint8_t* band[kJoinBandRows];
    // Makes sure the first picture has been decoded; 48 of its rows are still to come when the
    // ring is destroyed.
    rows->Next(0, kJoinBandRows, band);
    DestroyWithin(rows, 10);
}

} // namespace
