#pragma once

#include "platform/Bitmap.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Joining pictures: stacked from top to bottom in order, each centred on the
// width of the widest (an odd difference leaves the extra white column on the
// right), on white. The joined picture is never held whole: its rows are made
// band by band and go straight to the encoder.

struct JoinSize {
    int width = 0;
    int height = 0;
};

struct JoinLayout {
    // 0 x 0 when no picture has pixels.
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Per picture: its column and its first row in the joined picture.
    std::vector<int> left;
    std::vector<std::int64_t> top;
};

// A picture without pixels takes no room and changes neither side.
JoinLayout MeasureJoin(const std::vector<JoinSize>& sizes);

// Groups of consecutive pictures, each group at most `maxHeight` rows tall,
// as many pictures in each as fit; a picture is never cut. Raises the
// encoder's error for a picture that is taller on its own.
std::vector<std::vector<std::size_t>> SplitByHeight(const std::vector<JoinSize>& sizes, int maxHeight);

// The most rows the encoder asks a JoinedRows for in one call.
constexpr int kJoinBandRows = 16;

// Supplies the joined picture's rows, top first, as 24-bit blue-green-red
// rows of the joined width.
class JoinedRows {
public:
    virtual ~JoinedRows() = default;
    // Points rows[0..count) at rows first, first + 1, ... of the joined
    // picture. Calls come in order; a row stays valid until the next call.
    virtual void Next(std::int64_t first, int count, std::uint8_t** rows) = 0;
};

// The rows of pictures already in memory, as the window holds them (24-bit,
// 8-bit with palette, 1-bit). A 24-bit picture as wide as the join is read in
// place; every other row is made in a band of a few rows, white around.
class BitmapRows : public JoinedRows {
public:
    BitmapRows(std::vector<TBitmap> pictures, const JoinLayout& layout);
    ~BitmapRows() override;
    void Next(std::int64_t first, int count, std::uint8_t** rows) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Where encoded bytes go, a block at a time. Returns false with errno set
// when they cannot be taken; the encoding then stops.
using JpegOutput = std::function<bool(const std::uint8_t* data, std::size_t size)>;

// Encodes the joined picture exactly as the JPEG picture object encodes a
// bitmap of the same pixels (same bytes). `output` sees the stream in blocks;
// an output failure is returned as errno (0: done). Codec errors raise EJPEG.
// `cancel`, when set, stops the work between bands; the function then
// returns ECANCELED.
int EncodeJoined(const JoinLayout& layout, JoinedRows& rows, const JpegOutput& output,
    const std::atomic<bool>* cancel = nullptr);

// The whole encoded stream in one block of its own size.
struct EncodedStream {
    std::shared_ptr<std::uint8_t> data;
    std::size_t size = 0;
};
EncodedStream EncodeJoinedToMemory(
    const JoinLayout& layout, JoinedRows& rows, const std::atomic<bool>* cancel = nullptr);
