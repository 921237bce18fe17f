#pragma once

#include "imaging/Join.h"

#include "platform/Bitmap.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class TJPEGImage;

// The error as a user reads it: a codec error's number, then libjpeg's own
// words for it.
std::string DescribedError(const std::exception& error);

// Why the joined rows cannot be made, naming the picture it is about.
class StreamedRowsFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One picture of the join, as the ring's thread reads it: a JPEG stream
// (`load`), or rows of its own (`readRow`).
struct StreamedPicture {
    std::string shown; // its name in messages
    // As joined: upright when turned.
    int width = 0;
    int height = 0;
    // Reads the stream into the picture; raises what reading raises.
    std::function<void(TJPEGImage&)> load;
    // When set, the picture is decoded whole first and each joined row is
    // copied out of it by this (the decoded width and height given).
    std::function<void(const std::uint8_t* picture, int width, int height, int row, std::uint8_t* out)>
        upright;
    // When set, each row as decoded is passed through this (a turn that
    // needs no other row).
    std::function<void(std::uint8_t* row, int width)> eachRow;
    // Instead of a stream: row `row` as 24-bit blue-green-red into `out`;
    // false with errno set when it cannot be read.
    std::function<bool(int row, std::uint8_t* out)> readRow;
};

// What to do with libjpeg's warnings of a damaged picture.
enum class Damage { Warn, Fail };

// The joined picture's rows, decoded on a thread of its own into a ring of
// rows that the encoder reads behind it. The ring holds about kRingBytes
// whatever the width, and always the encoder's band and a row more.
class StreamedRows : public JoinedRows {
public:
    static constexpr std::size_t kRingBytes = 4u << 20;

    // `warn` is told the first warning of each damaged picture under Warn.
    StreamedRows(std::vector<StreamedPicture> pictures, const JoinLayout& layout, Damage damage,
        std::function<void(const std::string&)> warn);
    // Stops the thread wherever it is.
    ~StreamedRows() override;
    StreamedRows(const StreamedRows&) = delete;
    StreamedRows& operator=(const StreamedRows&) = delete;

    // Raises StreamedRowsFailure when a picture fails before these rows.
    void Next(std::int64_t first, int count, std::uint8_t** rows) override;

private:
    static constexpr int kBatch = 64;

    static std::int64_t RingRows(std::size_t rowBytes, std::int64_t height);
    std::uint8_t* Row(std::int64_t y);
    bool WaitForRoom(std::int64_t y, int count);
    void Publish(std::int64_t y);
    void Produce();
    bool ProducePicture(const StreamedPicture& picture, int column, std::int64_t& y);
    bool ProduceOwnRows(const StreamedPicture& picture, int column, std::int64_t& y);
    template <typename Fill>
    bool PlaceRows(const StreamedPicture& picture, int column, std::int64_t& y, Fill fill);
    void Fail(const std::string& text);

    std::vector<StreamedPicture> pictures_;
    JoinLayout layout_;
    Damage damage_;
    std::function<void(const std::string&)> warn_;
    std::size_t rowBytes_;
    std::int64_t ringRows_;
    std::int64_t batch_;
    // Pixel memory: a few huge pages rather than a fault for each 4 KiB.
    pixelmemory::Block ring_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t produced_ = 0;
    std::int64_t released_ = 0;
    bool stop_ = false;
    std::unique_ptr<std::string> error_;
    std::thread worker_;
};
