#pragma once

// Pictures as programs other than ours make them, to compare ours with:
// SANE's scanimage (its PNM files read here), SANE's frames read straight
// from libsane by sane-frames where scanimage cannot serve, and libjpeg
// itself encoding and decoding. Nothing here goes through the program's
// bitmaps, DIBs or codecs, nor shares their blue-first rows, bottom-up
// order or palettes.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A picture as red, green, blue bytes, top row first.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    bool operator==(const RgbImage&) const = default;
    const std::uint8_t* At(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
    std::uint8_t* At(int x, int y) { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

// A PNM picture (P4, P5 or P6; 8 or 16 bits, as scanimage writes them);
// empty when it is none of those or is cut short.
RgbImage ReadPnm(const std::uint8_t* data, std::size_t size);

// One frame as a SANE backend sent it.
struct SaneFrame {
    int format = 0; // SANE_Frame
    int depth = 0;
    int pixelsPerLine = 0;
    int bytesPerLine = 0;
    std::vector<std::uint8_t> bytes;
    int Lines() const { return bytesPerLine > 0 ? static_cast<int>(bytes.size() / bytesPerLine) : 0; }
};

// The frames of one image of `device`, read by sane-frames (a small program
// of the tests that calls libsane and nothing else) with the process's
// SANE_CONFIG_DIR, after setting `options` ("name=value"). Empty, with the
// test failed, when it fails.
std::vector<SaneFrame> ReadSaneFrames(const std::string& device, const std::vector<std::string>& options = {});
// sane-frames' output as frames; empty when it does not read as such.
std::vector<SaneFrame> ParseSaneFrames(const std::vector<std::uint8_t>& output);
// The picture the frames make, read as the SANE standard lays them out: an
// RGB frame's samples interleaved red, green, blue, at depth 1 byte by byte
// (each byte eight pixels of one channel, the leftmost in its top bit); 16
// bits in the machine's order, their high byte kept; a grey frame's 1 is
// black, any other frame's 0 the least light. Three-pass frames fill their
// own channel. Empty when they make no picture.
RgbImage FramesToRgb(const std::vector<SaneFrame>& frames);

// What libjpeg makes of `image` at `quality`, with the settings every JPEG
// of the program is written with (its defaults, the floating-point DCT).
std::vector<std::uint8_t> LibjpegEncode(const RgbImage& image, int quality);
// libjpeg's decoding with its defaults, as red, green, blue; empty when it
// fails.
RgbImage LibjpegDecode(const std::vector<std::uint8_t>& stream);

// Pictures stacked top to bottom, each centred on the widest (an odd
// difference leaves the extra column on the right), on white.
RgbImage Stacked(const std::vector<RgbImage>& pictures);

// The faults a picture must not hide.
RgbImage UpsideDown(const RgbImage& image);
RgbImage Mirrored(const RgbImage& image);
RgbImage RedAndBlueExchanged(const RgbImage& image);
RgbImage Inverted(const RgbImage& image);

// Whether `got` (decoded from a JPEG of ours) is `reference` within the loss
// JPEG itself makes: the picture is cut into 16 x 16 blocks (one block of
// halved chroma), and each block's mean per channel may differ from the
// reference's by no more than libjpeg's own encoding of the reference at
// quality 90 differs anywhere, plus one. Sizes must be equal. With
// `blackAndWhite`, every pixel must also fall on the reference's side of
// the middle, exactly.
::testing::AssertionResult WithinJpegLoss(const RgbImage& got, const RgbImage& reference, bool blackAndWhite = false);
