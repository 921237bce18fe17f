#pragma once

#include "platform/Bitmap.h"
#include "platform/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A codec error with libjpeg's own wording of it ("Not a JPEG file: starts
// with 0x89 0x50"). Its message stays "JPEG error #N", which is what the
// window shows; the command line adds the wording.
class EJPEGCodec : public EJPEG {
public:
    EJPEGCodec(int code, std::string codecText);
    int Code() const { return code_; }
    const std::string& CodecText() const { return codecText_; }

private:
    int code_;
    std::string codecText_;
};

// Raises libjpeg's error `code`, worded as libjpeg words it, for errors found
// before libjpeg is called (an empty stream, a side longer than JPEG allows).
[[noreturn]] void RaiseJpegError(int code);

// Pixel format of decoded colour pictures.
enum class TJPEGPixelFormat { jf24Bit, jf8Bit };

// What every JPEG picture object starts with. The program never changes them;
// greyscale stays off, decoding keeps the best quality, decodes at full size
// and shows a progressive stream only when it is complete.
struct TJPEGSettings {
    int CompressionQuality = 90;
    TJPEGPixelFormat PixelFormat = TJPEGPixelFormat::jf24Bit;
    bool Smoothing = true;
    bool ProgressiveEncoding = false;
};

// One picture as an encoded JPEG stream held in memory, as a bitmap, or both.
// Converts between the two only on demand: a stream is decoded when it is first
// copied to a bitmap, a bitmap is encoded when it is written to a file.
// Codec errors raise EJPEGCodec ("JPEG error #N", libjpeg's message code).
class TJPEGImage {
public:
    TJPEGImage();
    ~TJPEGImage();
    TJPEGImage(const TJPEGImage&) = delete;
    TJPEGImage& operator=(const TJPEGImage&) = delete;

    // The program-wide defaults: 8-bit decoding when the display had 8 bits
    // per pixel or fewer when the application started.
    static TJPEGSettings DefaultSettings();
    const TJPEGSettings& Settings() const { return settings_; }

    // Reads the whole file and its header; decodes nothing. An empty file is
    // read without error; anything but a regular file is refused, and a file
    // that does not start like JPEG is refused without reading the rest.
    void ReadJpegFile(const std::string& path);
    // The same for a stream already in memory: standard input, tests,
    // fuzzers. The first copies the bytes, the second shares them.
    void ReadJpegData(const std::uint8_t* data, std::size_t size);
    void ReadJpegStream(std::shared_ptr<std::uint8_t> data, std::size_t size);
    // The picture becomes a shared copy of `source`; the stream is dropped and
    // nothing is encoded.
    void TakeBitmap(const TBitmap& source);
    int Width() const;
    int Height() const;
    // `target` becomes a shared copy of the picture, decoding the stream the
    // first time.
    void CopyToBitmap(TBitmap& target);
    // Writes the stream, encoding the bitmap first when there is none. The
    // bytes are ready before the file is touched, and an ordinary file is
    // replaced only by a complete copy, so a failure leaves it as it was.
    // Links are followed; a file with other names, or in a folder we may not
    // write to, is written in place; a device, pipe or socket is refused.
    void WriteJpegFile(const std::string& path);

    bool HasStream() const { return hasStream_; }
    bool HasBitmap() const { return hasBitmap_; }
    std::size_t StreamSize() const { return streamSize_; }
    const std::uint8_t* StreamData() const { return stream_.get(); }

    // Raises the encoder's own error for a picture that JPEG cannot hold (a
    // side longer than the format allows); empty pictures always pass.
    static void CheckEncodable(std::int64_t width, std::int64_t height);

private:
    void DropStream();
    void DecodeToBitmap();
    void EncodeFromBitmap();

    TJPEGSettings settings_;
    std::shared_ptr<std::uint8_t> stream_;
    std::size_t streamSize_ = 0;
    bool hasStream_ = false;
    int streamWidth_ = 0;
    int streamHeight_ = 0;
    TBitmap bitmap_;
    bool hasBitmap_ = false;
};

// Decodes one stream row by row, top row first, into 24-bit blue-green-red
// rows holding exactly the colours that CopyToBitmap gives (greyscale through
// its palette). Holds libjpeg's own buffers only, never the whole picture.
class TJPEGRowReader {
public:
    // Reads the header, with the program-wide defaults; raises EJPEG as
    // decoding would. The stream must outlive the reader. With
    // `keepWarnings`, libjpeg's warnings (a damaged or cut-off stream) are
    // counted and the first one's text kept; otherwise they are dropped.
    TJPEGRowReader(const std::uint8_t* data, std::size_t size, bool keepWarnings = false);
    ~TJPEGRowReader();
    TJPEGRowReader(const TJPEGRowReader&) = delete;
    TJPEGRowReader& operator=(const TJPEGRowReader&) = delete;

    int Width() const;
    int Height() const;
    // Decodes the next `count` rows, rows[i] taking Width() * 3 bytes. After
    // the last row the stream is finished, and its errors raise here.
    void ReadRows(std::uint8_t* const* rows, int count);
    // Warnings so far, and libjpeg's text of the first ("Premature end of
    // JPEG file"); none unless the reader keeps them.
    int Warnings() const;
    std::string FirstWarning() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The payload of the stream's first Exif segment (APP1 starting "Exif\0\0",
// that header included), as libjpeg finds it while reading the header; empty
// when there is none. Raises EJPEG as reading the header would.
std::vector<std::uint8_t> ReadExifSegment(const std::uint8_t* data, std::size_t size);
