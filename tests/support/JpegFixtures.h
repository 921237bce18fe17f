#pragma once

#include "platform/Bitmap.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// How a generated stream stores its colours.
enum class Stored {
    YCbCr,
    Grey,
    Rgb, // red-green-blue, marked by Adobe's marker
    CmykAdobe, // CMYK stored inverted, as Adobe's programs do, with their marker
    CmykPlain, // CMYK ink values, no marker
    YcckAdobe, // YCCK of inverted CMYK, with the marker
    Components2,
    Components5,
};

// Colour (0x00BBGGRR) of the pixel at (x, y) of a w x h picture.
using Pattern = std::function<TColor(int x, int y, int w, int h)>;

// Red, green, blue and white quarters (top-left, top-right, bottom-left, bottom-right).
TColor Quarters(int x, int y, int w, int h);
// Black, dark grey, light grey and white quarters, for greyscale streams.
TColor GreyQuarters(int x, int y, int w, int h);

// A JPEG stream made by libjpeg itself.
Bytes MakeJpeg(int width, int height, Stored stored, const Pattern& pattern, bool progressive = false);

// How EncodeRgb compresses: libjpeg's defaults but for these.
struct EncodeSettings {
    bool arithmetic = false;
    bool progressive = false;
    int restartRows = 0;
    // Luma's sampling factors; chroma is 1 x 1.
    int lumaH = 2;
    int lumaV = 2;
    int quality = 90;
    bool forceBaseline = true;
    // Written as APP1 markers after the JFIF one.
    std::vector<Bytes> app1 = {};
};
// Puts the red, green and blue of the pixel at (x, y) in rgb[0..2].
using RgbPattern = std::function<void(int x, int y, std::uint8_t* rgb)>;
// A stream of red-green-blue rows made by libjpeg itself.
Bytes EncodeRgb(int width, int height, const RgbPattern& pattern, const EncodeSettings& settings = {});

// A picture decoded by libjpeg itself, each pixel as 0x00BBGGRR, top row first.
struct ReferencePicture {
    int width = 0;
    int height = 0;
    int colours = 0; // palette entries; 0 when not quantized
    std::vector<TColor> pixels;
    TColor At(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// libjpeg's decoding of `stream` with the settings every decode must use, set
// here one by one: floating-point IDCT and block smoothing; when `quantized`,
// 236 colours by the two-pass quantizer (one pass for grey) with
// Floyd-Steinberg dithering.
ReferencePicture ReferenceDecoding(const Bytes& stream, bool quantized);

// The text of a codec error, numbered by libjpeg's message table.
std::string JpegErrorText(int code);

// libjpeg's encoding of `bitmap` as red-green-blue input with the codec's
// settings for quality 90 and the float DCT, for comparing with our own.
Bytes ReferenceEncoding(const TBitmap& bitmap);

// The stream cut off after its headers and the first third of its scan.
Bytes CutOff(const Bytes& whole);

// Sets the frame header's height and width (the first SOF segment).
void PatchFrameSize(Bytes& stream, int width, int height);

// A fresh folder, removed with everything in it at the end of the scope.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string Path(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }
    std::vector<std::string> Names() const;

private:
    std::string path_;
};

void WriteBytes(const std::string& path, const Bytes& bytes);
Bytes ReadBytes(const std::string& path);
bool FileExists(const std::string& path);

int ChannelDistance(TColor a, TColor b);
std::string ColourText(TColor c);

// A pipe whose reader would wait for a writer: after a while one comes, so a
// read that blocks ends (and fails its test) instead of hanging the run.
class PipeRescue {
public:
    explicit PipeRescue(std::string path);
    ~PipeRescue();
    PipeRescue(const PipeRescue&) = delete;
    PipeRescue& operator=(const PipeRescue&) = delete;
    // Whether a reader had to be set free.
    bool Rescued() const { return rescued_; }

private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::atomic<bool> rescued_ { false };
    std::thread thread_;
};

// Lowers the size a file may grow to for the scope, with the signal that
// would end the process ignored, so writing past it fails with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    std::uint64_t savedSoft_;
    std::uint64_t savedHard_;
    void (*savedHandler_)(int);
};

// Stands in for the machine's available memory for the scope.
class AvailableMemory {
public:
    explicit AvailableMemory(std::size_t bytes);
    ~AvailableMemory();
};

// Caps pixel memory for the scope, so "too large for the machine" does not
// depend on the machine.
class MemoryCeiling {
public:
    explicit MemoryCeiling(std::size_t bytes);
    ~MemoryCeiling();
};
