#pragma once

#include "platform/Bitmap.h"

#include <cstdint>
#include <functional>
#include <string>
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

// Caps pixel memory for the scope, so "too large for the machine" does not
// depend on the machine.
class MemoryCeiling {
public:
    explicit MemoryCeiling(std::size_t bytes);
    ~MemoryCeiling();
};
