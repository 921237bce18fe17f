/*
 * Turns scans and JPEG streams into plain RgbImage values and judges one picture against another.
 * Scans arrive in two ways: ReadPnm takes a finished PNM picture, while ReadSaneFrames runs a
 * helper program, has ParseSaneFrames split its output, and FramesToRgb joins the frames.
 * WithinJpegLoss sends the reference through LibjpegEncode and LibjpegDecode, reduces the pictures
 * with BlockMeans and compares the means. Input that cannot be read comes back as an empty picture
 * or vector, so callers check for that first. The functions share no state.
 */
#include "ReferencePictures.h"

#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <sane/sane.h>

namespace {

// One whitespace-separated number of a PNM header, comments skipped.
bool HeaderNumber(const std::uint8_t* data, std::size_t size, std::size_t& at, int& value)
{
    // Loops because a comment may be followed by more blanks or by another comment; anything else
    // ends the skipping.
    for (;;) {
        while (at < size && std::isspace(data[at]))
            ++at;
        if (at < size && data[at] == '#') {
            while (at < size && data[at] != '\n')
                ++at;
            continue;
        }
        break;
    }
    const std::size_t start = at;
    long number = 0;
    // No more digits are taken once the number has reached 1000000, so the largest result is
    // 9999999, which fits an int. The caller's position moves past the digits, and the next call
    // goes on from there.
    while (at < size && std::isdigit(data[at]) && number < 1000000)
        number = number * 10 + (data[at++] - '0');
    value = static_cast<int>(number);
    // False when no digit stood here, as at the end of the data; value is then 0.
    return at > start;
}

// libjpeg's error exit, back to the frame that set the jump.
struct JumpingErrors {
    // Must stay the first member: JumpBack gets a pointer to it from cinfo->err and casts that to
    // the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg does not expect its error exit to return, so this leaves by longjmp. The 1 makes setjmp
// return a second time as true, and EncodeFrame or DecodeFrame then returns false.
void JumpBack(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<JumpingErrors*>(cinfo->err)->jump, 1);
}

// libjpeg may jump out of these: only C structs and plain pointers live in
// them.
bool EncodeFrame(jpeg_compress_struct* cinfo, JumpingErrors* errors, const RgbImage* image, int quality,
    unsigned char** out, unsigned long* size)
{
    // Set before the first libjpeg call here, so that an error in a later one lands on this line.
    // The caller owns cinfo and destroys it after success and failure alike.
    if (setjmp(errors->jump))
        return false;
    jpeg_mem_dest(cinfo, out, size);
    cinfo->image_width = static_cast<JDIMENSION>(image->width);
    cinfo->image_height = static_cast<JDIMENSION>(image->height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    // Needs in_color_space, so it comes after it. It also resets the DCT method and the quality,
    // so both must be chosen below it.
    jpeg_set_defaults(cinfo);
    cinfo->dct_method = JDCT_FLOAT;
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        // libjpeg's row type is not const, though the compressor only reads the row. next_scanline
        // moves on with each row written, which ends the loop.
        JSAMPROW row = const_cast<JSAMPROW>(image->At(0, static_cast<int>(cinfo->next_scanline)));
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

bool DecodeFrame(jpeg_decompress_struct* cinfo, JumpingErrors* errors, const std::vector<std::uint8_t>* stream,
    RgbImage* image)
{
    if (setjmp(errors->jump))
        return false;
    jpeg_mem_src(cinfo, stream->data(), static_cast<unsigned long>(stream->size()));
    jpeg_read_header(cinfo, TRUE);
    // jpeg_read_header chooses an output colour space of its own, so RGB is asked for after it and
    // before decompression starts. The three bytes per pixel of the resize below depend on this.
    cinfo->out_color_space = JCS_RGB;
    jpeg_start_decompress(cinfo);
    // The output size is settled once jpeg_start_decompress has run. The picture belongs to the
    // caller, so a jump out of the loop below leaves it sized but partly filled.
    image->width = static_cast<int>(cinfo->output_width);
    image->height = static_cast<int>(cinfo->output_height);
    image->rgb.resize(std::size_t(image->width) * image->height * 3);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = image->At(0, static_cast<int>(cinfo->output_scanline));
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

// Means of every 16 x 16 block, per channel: blocks across, then down.
std::vector<double> BlockMeans(const RgbImage& image)
{
    constexpr int kBlock = 16;
    // Rounded up, so a partial block at the right or bottom edge counts too: 40 x 24 pixels give 3
    // across and 2 down, hence 18 means. An empty picture gives none.
    const int across = (image.width + kBlock - 1) / kBlock;
    const int down = (image.height + kBlock - 1) / kBlock;
    std::vector<double> means(std::size_t(across) * down * 3);
    for (int by = 0; by < down; ++by) {
        for (int bx = 0; bx < across; ++bx) {
            double sums[3] = {};
            int count = 0;
            // Edge blocks end at the picture's edge. In the 40 x 24 example the last block covers
            // x 32 to 39 and y 16 to 23, so its sums are divided by 64 and not by 256.
            for (int y = by * kBlock; y < std::min(image.height, (by + 1) * kBlock); ++y) {
                for (int x = bx * kBlock; x < std::min(image.width, (bx + 1) * kBlock); ++x) {
                    for (int c = 0; c < 3; ++c)
                        sums[c] += image.At(x, y)[c];
                    ++count;
                }
            }
            for (int c = 0; c < 3; ++c)
                means[(std::size_t(by) * across + bx) * 3 + c] = sums[c] / count;
        }
    }
    return means;
}

} // namespace

RgbImage ReadPnm(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || data[0] != 'P' || (data[1] != '4' && data[1] != '5' && data[1] != '6'))
        return {};
    const char kind = static_cast<char>(data[1]);
    std::size_t at = 2;
    int width = 0;
    int height = 0;
    // PBM headers carry no maxval; the 1 stays for P4 and keeps bytesPerSample at 1.
    int maxval = 1;
    if (!HeaderNumber(data, size, at, width) || !HeaderNumber(data, size, at, height) || width <= 0 || height <= 0)
        return {};
    if (kind != '4' && (!HeaderNumber(data, size, at, maxval) || maxval < 1 || maxval > 65535))
        return {};
    // May step past the end when the data stops right after the header; the size check below looks
    // for that before it subtracts, as the unsigned difference would wrap.
    ++at; // the one whitespace before the samples
    const int bytesPerSample = maxval > 255 ? 2 : 1;
    const int channels = kind == '6' ? 3 : 1;
    // PBM packs eight pixels to a byte and starts each row on a new byte, so 3 pixels still take 1
    // byte. A colour row of 3 pixels with 16-bit samples takes 3 * 3 * 2 = 18.
    const std::size_t rowBytes
        = kind == '4' ? (std::size_t(width) + 7) / 8 : std::size_t(width) * channels * bytesPerSample;
    if (at > size || size - at < rowBytes * height)
        return {};
    RgbImage image { width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3) };
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = data + at + rowBytes * y;
        for (int x = 0; x < width; ++x) {
            std::uint8_t* out = image.At(x, y);
            if (kind == '4') {
                // PBM: 1 is black.
                const bool black = (row[x / 8] >> (7 - x % 8)) & 1;
                out[0] = out[1] = out[2] = black ? 0 : 255;
                continue;
            }
            // Grey reads the same sample for all three channels. With 16-bit colour, x = 1 and c =
            // 2 give index (3 + 2) * 2 = 10, the high byte of that pixel's blue.
            for (int c = 0; c < 3; ++c) {
                // Samples of 16 bits come high byte first.
                out[c] = row[(std::size_t(x) * channels + (channels == 3 ? c : 0)) * bytesPerSample];
            }
        }
    }
    return image;
}

// Walks header line, samples, header line and so on, and gives up everything on the first bad
// piece, so a caller never gets half a scan. For "frame 1 8 2 6 6" the samples start at byte 16
// and the next header at 22. Empty output gives an empty vector without being an error here.
std::vector<SaneFrame> ParseSaneFrames(const std::vector<std::uint8_t>& output)
{
    std::vector<SaneFrame> frames;
    std::size_t at = 0;
    while (at < output.size()) {
        const auto newline = std::find(output.begin() + static_cast<std::ptrdiff_t>(at), output.end(), '\n');
        if (newline == output.end())
            return {};
        const std::string header(output.begin() + static_cast<std::ptrdiff_t>(at), newline);
        SaneFrame frame;
        unsigned long long size = 0;
        if (std::sscanf(header.c_str(), "frame %d %d %d %d %llu", &frame.format, &frame.depth, &frame.pixelsPerLine,
                &frame.bytesPerLine, &size)
            != 5)
            return {};
        at = static_cast<std::size_t>(newline - output.begin()) + 1;
        // Compared as a difference, because at + size could overflow with a huge size in the
        // header. The newline was found inside the output, so at is at most output.size() and the
        // subtraction cannot wrap.
        if (size > output.size() - at)
            return {};
        frame.bytes.assign(output.begin() + static_cast<std::ptrdiff_t>(at),
            output.begin() + static_cast<std::ptrdiff_t>(at + size));
        // Skips the samples by their count, so a byte in them that equals a newline is not taken
        // for the end of a header.
        at += size;
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<SaneFrame> ReadSaneFrames(const std::string& device, const std::vector<std::string>& options)
{
    QStringList args { QString::fromStdString(device) };
    for (const std::string& option : options)
        args << QString::fromStdString(option);
    QProcess program;
    program.start(SANE_FRAMES_PROGRAM, args);
    // A timeout, a program that did not start, a crash and a nonzero exit code all end here.
    // ADD_FAILURE marks the test failed but does not stop it, so the caller still gets the empty
    // vector to deal with.
    if (!program.waitForFinished(30000) || program.exitStatus() != QProcess::NormalExit
        || program.exitCode() != 0) {
        ADD_FAILURE() << "waited 30 s for sane-frames to read " << device << ": "
                      << program.readAllStandardError().toStdString();
        // Ends a program that is still running after the timeout and waits for it, so that the
        // QProcess is not destroyed with a live child.
        program.kill();
        program.waitForFinished(5000);
        return {};
    }
    const QByteArray out = program.readAllStandardOutput();
    std::vector<SaneFrame> frames = ParseSaneFrames(std::vector<std::uint8_t>(out.begin(), out.end()));
    if (frames.empty())
        ADD_FAILURE() << "sane-frames gave no frames of " << device;
    return frames;
}

RgbImage FramesToRgb(const std::vector<SaneFrame>& frames)
{
    if (frames.empty())
        return {};
    // The first frame sets the size, and a later one that differs in width or line count makes the
    // whole result empty.
    RgbImage image { frames[0].pixelsPerLine, frames[0].Lines(), {} };
    if (image.width <= 0 || image.height <= 0)
        return {};
    // Starts at 0 because a three-pass frame writes one channel and leaves the others; a channel
    // without a frame stays 0.
    image.rgb.assign(std::size_t(image.width) * image.height * 3, 0);
    for (const SaneFrame& frame : frames) {
        if (frame.pixelsPerLine != image.width || frame.Lines() != image.height)
            return {};
        const int channels = frame.format == SANE_FRAME_RGB ? 3 : 1;
        // The samples of one line, channel by channel: planes[c][x].
        std::vector<std::vector<int>> planes(channels, std::vector<int>(image.width));
        for (int y = 0; y < image.height; ++y) {
            // Steps by bytesPerLine and not by the width, so padding at the end of a line is
            // passed over.
            const std::uint8_t* line = frame.bytes.data() + std::size_t(frame.bytesPerLine) * y;
            if (frame.depth == 1) {
                // Byte k holds pixels 8 (k / channels) to 8 (k / channels) + 7
                // of channel k % channels, the first in its top bit.
                const int bytes = channels * ((image.width + 7) / 8);
                // With three channels and 10 pixels there are 3 * 2 = 6 bytes; byte 4 is green's
                // second, for x 8 to 15. The check on x drops the padding bits, here 10 to 15.
                for (int k = 0; k < bytes; ++k) {
                    for (int bit = 0; bit < 8; ++bit) {
                        const int x = (k / channels) * 8 + bit;
                        if (x < image.width)
                            planes[k % channels][x] = (line[k] >> (7 - bit)) & 1;
                    }
                }
            } else {
                for (int x = 0; x < image.width; ++x) {
                    for (int c = 0; c < channels; ++c) {
                        const std::size_t i = std::size_t(x) * channels + c;
                        if (frame.depth == 8) {
                            planes[c][x] = line[i];
                        } else {
                            // Copied with memcpy because the byte pointer need not be aligned for
                            // 16 bits. The copy keeps the machine's byte order, so the shift finds
                            // the high byte on either kind: 0x1234 gives 0x12.
                            std::uint16_t sample = 0;
                            std::memcpy(&sample, line + 2 * i, 2);
                            planes[c][x] = sample >> 8;
                        }
                    }
                }
            }
            for (int x = 0; x < image.width; ++x) {
                std::uint8_t* out = image.At(x, y);
                auto level = [&](int c) {
                    const int v = planes[c][x];
                    if (frame.depth != 1)
                        return static_cast<std::uint8_t>(v);
                    // Grey's 1 is black; a colour channel's 1 is full.
                    return static_cast<std::uint8_t>((frame.format == SANE_FRAME_GRAY) == (v == 1) ? 0 : 255);
                };
                switch (frame.format) {
                case SANE_FRAME_GRAY:
                    out[0] = out[1] = out[2] = level(0);
                    break;
                case SANE_FRAME_RGB:
                    for (int c = 0; c < 3; ++c)
                        out[c] = level(c);
                    break;
                case SANE_FRAME_RED:
                    out[0] = level(0);
                    break;
                case SANE_FRAME_GREEN:
                    out[1] = level(0);
                    break;
                case SANE_FRAME_BLUE:
                    out[2] = level(0);
                    break;
                // An unknown frame format drops the whole picture, including frames already read.
                default:
                    return {};
                }
            }
        }
    }
    return image;
}

std::vector<std::uint8_t> LibjpegEncode(const RgbImage& image, int quality)
{
    JumpingErrors errors {};
    jpeg_compress_struct cinfo {};
    // Both structs live in this frame, outside the function that sets the jump, so cinfo can still
    // be destroyed after an error.
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JumpBack;
    jpeg_create_compress(&cinfo);
    // A null buffer tells jpeg_mem_dest to allocate one with malloc. jpeg_destroy_compress does
    // not release it, so it is copied into the vector and then freed below.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool done = EncodeFrame(&cinfo, &errors, &image, quality, &out, &size);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> stream;
    if (done && out)
        stream.assign(out, out + size);
    std::free(out);
    return stream;
}

RgbImage LibjpegDecode(const std::vector<std::uint8_t>& stream)
{
    JumpingErrors errors {};
    jpeg_decompress_struct cinfo {};
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JumpBack;
    // Silences libjpeg's warnings and traces, which would otherwise go to standard error.
    errors.manager.emit_message = [](j_common_ptr, int) {};
    jpeg_create_decompress(&cinfo);
    RgbImage image;
    // An empty stream never reaches libjpeg and counts as a failure.
    const bool done = !stream.empty() && DecodeFrame(&cinfo, &errors, &stream, &image);
    jpeg_destroy_decompress(&cinfo);
    // A failure midway leaves a sized, half-filled picture, so an empty one is returned in its
    // place.
    return done ? image : RgbImage {};
}

// Goes over the pictures twice: first for the widest width and the sum of the heights, then to
// copy the rows. A picture 2 wide on a canvas 5 wide gets left = 1, with one white column before
// it and two after.
RgbImage Stacked(const std::vector<RgbImage>& pictures)
{
    RgbImage joined;
    for (const RgbImage& p : pictures) {
        joined.width = std::max(joined.width, p.width);
        joined.height += p.height;
    }
    joined.rgb.assign(std::size_t(joined.width) * joined.height * 3, 255);
    int top = 0;
    for (const RgbImage& p : pictures) {
        const int left = (joined.width - p.width) / 2;
        for (int y = 0; y < p.height; ++y)
            std::copy_n(p.At(0, y), std::size_t(p.width) * 3, joined.At(left, top + y));
        top += p.height;
    }
    return joined;
}

RgbImage UpsideDown(const RgbImage& image)
{
    // The copy supplies the size; rows are read from the untouched original, so none is
    // overwritten before it is used. With 3 rows, row 0 comes from row 2.
    RgbImage out = image;
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.At(0, image.height - 1 - y), std::size_t(image.width) * 3, out.At(0, y));
    return out;
}

RgbImage Mirrored(const RgbImage& image)
{
    RgbImage out = image;
    // Moves whole pixels of three bytes, so the channels keep their order while the columns swap
    // sides.
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            std::copy_n(image.At(image.width - 1 - x, y), 3, out.At(x, y));
    return out;
}

RgbImage RedAndBlueExchanged(const RgbImage& image)
{
    RgbImage out = image;
    for (std::size_t i = 0; i + 2 < out.rgb.size(); i += 3)
        std::swap(out.rgb[i], out.rgb[i + 2]);
    return out;
}

RgbImage Inverted(const RgbImage& image)
{
    RgbImage out = image;
    for (std::uint8_t& v : out.rgb)
        v = static_cast<std::uint8_t>(255 - v);
    return out;
}

::testing::AssertionResult WithinJpegLoss(const RgbImage& got, const RgbImage& reference, bool blackAndWhite)
{
    if (reference.width <= 0 || reference.height <= 0)
        return ::testing::AssertionFailure() << "there is no reference picture";
    // Equal sizes also make the three lists of means equally long, which the indexing below relies
    // on.
    if (got.width != reference.width || got.height != reference.height)
        return ::testing::AssertionFailure() << "the picture is " << got.width << " x " << got.height
                                             << ", the reference " << reference.width << " x " << reference.height;
    const std::vector<double> wanted = BlockMeans(reference);
    const std::vector<double> lossy = BlockMeans(LibjpegDecode(LibjpegEncode(reference, 90)));
    const std::vector<double> seen = BlockMeans(got);
    // A failed encoding or decoding gives an empty picture and so no means, which shows up here as
    // a different length.
    if (lossy.size() != wanted.size())
        return ::testing::AssertionFailure() << "libjpeg could not encode the reference";
    // One figure for the whole picture: the largest shift of any block and channel. The bound is
    // therefore at least 1, even where libjpeg loses nothing.
    double loss = 0;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        loss = std::max(loss, std::abs(lossy[i] - wanted[i]));
    const double bound = loss + 1;
    const int across = (reference.width + 15) / 16;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (std::abs(seen[i] - wanted[i]) > bound) {
            // Undoes the layout of BlockMeans for the message: in a picture 40 wide, i = 16 is
            // block 5, channel G, and block 5 lies at (32, 16).
            const std::size_t block = i / 3;
            return ::testing::AssertionFailure()
                << "the 16 x 16 block at (" << (block % across) * 16 << ", " << (block / across) * 16 << ") has "
                << "RGB"[i % 3] << " mean " << seen[i] << " against the reference's " << wanted[i]
                << "; JPEG's own loss is " << loss;
        }
    }
    // Means can miss a single pixel: one black pixel in a white block moves its mean by 255 / 256,
    // less than the 1 allowed. Here 127 against 128 already fails.
    if (blackAndWhite) {
        for (int y = 0; y < got.height; ++y) {
            for (int x = 0; x < got.width; ++x) {
                for (int c = 0; c < 3; ++c) {
                    if ((got.At(x, y)[c] >= 128) != (reference.At(x, y)[c] >= 128))
                        return ::testing::AssertionFailure()
                            << "pixel (" << x << ", " << y << ") is " << int(got.At(x, y)[c]) << " in "
                            << "RGB"[c] << ", the reference " << int(reference.At(x, y)[c]);
                }
            }
        }
    }
    return ::testing::AssertionSuccess() << "within JPEG's own loss of " << loss;
}
