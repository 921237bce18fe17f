/*
 * Keeps a JPEG picture as its compressed stream, as a decoded bitmap or as both, and makes the
 * missing form when it is asked for. Reading looks only at the header; CopyToBitmap decodes on
 * first use, and WriteJpegFile encodes only when there is no stream, so a picture that was read
 * and not replaced is written with its original bytes. Decoding runs as prepare, memory check,
 * start, then rows, because libjpeg takes its large buffers at the start. TJPEGRowReader follows
 * the same order but delivers rows to its caller without a bitmap, and ReadExifSegment stops after
 * the header.
 */
#include "imaging/JpegImage.h"

#include "JpegEncoding.h"
#include "JpegErrorManager.h"

#include "platform/Display.h"
#include "platform/Exceptions.h"
#include "platform/ReplacementFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Everything that calls libjpeg lives in the "frames" below: small functions
// whose locals are all trivially destructible, each arming the error manager's
// jump first and returning false when libjpeg gave up. Their callers own every
// C++ object and the guard that destroys the codec on every path.

namespace {

// Call it after a frame has returned false: the error manager has filled in code and text by then,
// and the C++ exception starts outside libjpeg's frames.
[[noreturn]] void RaiseCodecError(const JpegErrorManager& errors)
{
    throw EJPEGCodec(errors.code, errors.text);
}

// Can be set up before the codec is created, because `cinfo` starts zeroed and libjpeg's destroy
// call skips a null memory manager.
struct DecompressGuard {
    jpeg_decompress_struct* cinfo;
    ~DecompressGuard() { jpeg_destroy_decompress(cinfo); }
};

struct CompressGuard {
    jpeg_compress_struct* cinfo;
    ~CompressGuard() { jpeg_destroy_compress(cinfo); }
};

// A descriptor below 0, from a failed open, is left alone. Closing also gives up the shared lock
// that ReadJpegBytes takes.
struct FileCloser {
    int fd;
    ~FileCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The cast is unchecked: `err` must point to a JpegErrorManager, not to a plain jpeg_error_mgr,
// before a frame is entered.
JpegErrorManager* ErrorsOf(jpeg_decompress_struct* cinfo)
{
    return JpegErrorManager::Of(reinterpret_cast<j_common_ptr>(cinfo));
}
JpegErrorManager* ErrorsOf(jpeg_compress_struct* cinfo)
{
    return JpegErrorManager::Of(reinterpret_cast<j_common_ptr>(cinfo));
}

// ---- Reading the header ----------------------------------------------------

struct HeaderInfo {
    int width;
    int height;
    // True for progressive streams and also for sequential ones whose components come in separate
    // scans.
    bool multipleScans;
};

bool ReadHeaderFrame(
    jpeg_decompress_struct* cinfo, const unsigned char* data, std::size_t size, HeaderInfo* out)
{
    if (setjmp(ErrorsOf(cinfo)->jump))
        return false;
    jpeg_create_decompress(cinfo);
    // libjpeg reads from `data` without copying it, so the bytes must outlive the codec.
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    out->width = static_cast<int>(cinfo->image_width);
    out->height = static_cast<int>(cinfo->image_height);
    out->multipleScans = jpeg_has_multiple_scans(cinfo);
    return true;
}

// ---- Decoding ----------------------------------------------------------------

enum class Output { Bgr24, Quantized8, Cmyk };

struct DecodePlan {
    Output output;
    bool adobeInverted;
    int width;
    int height;
    // Whole-picture buffers libjpeg itself will take: coefficients of a
    // multi-scan stream, the picture held for two-pass quantization.
    std::uint64_t codecBytes;
};

// Reads the header and settles the output format, size and memory need without starting the
// decoder, so that the caller can still refuse the picture cheaply.
bool PrepareDecodeFrame(jpeg_decompress_struct* cinfo, const unsigned char* data, std::size_t size,
    bool eightBit, bool smoothing, DecodePlan* plan)
{
    if (setjmp(ErrorsOf(cinfo)->jump))
        return false;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    cinfo->scale_num = 1;
    cinfo->scale_denom = 1;
    cinfo->do_block_smoothing = smoothing ? TRUE : FALSE;
    cinfo->dct_method = JDCT_FLOAT;
    plan->adobeInverted = false;
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
        // Grey streams come out as palette indexes whatever `eightBit` says.
        plan->output = Output::Quantized8;
        cinfo->out_color_space = JCS_GRAYSCALE;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        // libjpeg hands over CMYK; it becomes blue, green, red row by row.
        // Adobe's programs store CMYK inverted and mark it with their marker.
        plan->output = Output::Cmyk;
        plan->adobeInverted = cinfo->saw_Adobe_marker;
        cinfo->out_color_space = JCS_CMYK;
        break;
    default:
        // YCbCr and red-green-blue streams. Any other (two or more than four
        // components) is refused by libjpeg's colour converter when started.
        plan->output = eightBit ? Output::Quantized8 : Output::Bgr24;
        cinfo->out_color_space = eightBit ? JCS_RGB : JCS_EXT_BGR;
        break;
    }
    if (plan->output == Output::Quantized8) {
        cinfo->quantize_colors = TRUE;
        cinfo->desired_number_of_colors = 236;
    }
    // Sets the output size and out_color_components, both needed below, without starting to
    // decode.
    jpeg_calc_output_dimensions(cinfo);
    plan->width = static_cast<int>(cinfo->output_width);
    plan->height = static_cast<int>(cinfo->output_height);
    plan->codecBytes = 0;
    if (jpeg_has_multiple_scans(cinfo)) {
        for (int ci = 0; ci < cinfo->num_components; ++ci) {
            const jpeg_component_info& comp = cinfo->comp_info[ci];
            const std::uint64_t h = static_cast<unsigned>(comp.h_samp_factor);
            const std::uint64_t v = static_cast<unsigned>(comp.v_samp_factor);
            // Rounded up to whole multiples of the sampling factor, as libjpeg allocates them. A
            // 100x100 picture with halved chroma has 13 luma blocks across, rounded to 14, so luma
            // takes 14 * 14 * 128 = 25,088 bytes and each chroma component 7 * 7 * 128 = 6,272.
            // The header reader has already refused factors of 0.
            const std::uint64_t across = (comp.width_in_blocks + h - 1) / h * h;
            const std::uint64_t down = (comp.height_in_blocks + v - 1) / v * v;
            plan->codecBytes += across * down * sizeof(JBLOCK);
        }
    }
    // Only three-component output is quantized in two passes and held whole: 1000x800 adds
    // 2,400,000 bytes. Grey output needs one pass.
    if (plan->output == Output::Quantized8 && cinfo->out_color_components == 3)
        plan->codecBytes
            += static_cast<std::uint64_t>(plan->width) * 3u * static_cast<std::uint64_t>(plan->height);
    return true;
}

// Apart from PrepareDecodeFrame so that the memory check fits in between. The colour map can be
// read only after this, since two-pass quantization goes through the whole picture here.
bool StartDecodeFrame(jpeg_decompress_struct* cinfo)
{
    if (setjmp(ErrorsOf(cinfo)->jump))
        return false;
    jpeg_start_decompress(cinfo);
    return true;
}

// The product of two 0-255 values scaled back to 0-255 and rounded: 128 and 200 give (25600 + 127)
// / 255 = 100, and 255 with 255 stays 255.
inline std::uint8_t Scale255(unsigned a, unsigned b)
{
    return static_cast<std::uint8_t>((a * b + 127) / 255);
}

// Each colour is the light its own ink leaves times the light black leaves. With stored cyan 127
// and black 55, not inverted, c is 128 and k is 200, so red is 100.
void CmykToBgr(const JSAMPLE* cmyk, std::uint8_t* bgr, unsigned width, bool inverted)
{
    for (unsigned x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        // Stored values are the paper left (inverted) or the ink put on it.
        const unsigned c = inverted ? cmyk[0] : 255u - cmyk[0];
        const unsigned m = inverted ? cmyk[1] : 255u - cmyk[1];
        const unsigned y = inverted ? cmyk[2] : 255u - cmyk[2];
        const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
        bgr[0] = Scale255(y, k);
        bgr[1] = Scale255(m, k);
        bgr[2] = Scale255(c, k);
    }
}

// Rows go from the codec straight into the bitmap's rows, top row first; the
// bitmap stores them bottom-up, so one row per call.
bool ReadRowsFrame(
    jpeg_decompress_struct* cinfo, std::uint8_t* topRow, std::size_t stride, const DecodePlan* plan)
{
    if (setjmp(ErrorsOf(cinfo)->jump))
        return false;
    JSAMPARRAY cmykRow = nullptr;
    // Taken from libjpeg's image pool, so an error jump leaks nothing: it goes when the codec
    // does.
    if (plan->output == Output::Cmyk)
        cmykRow = (*cinfo->mem->alloc_sarray)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, cinfo->output_width * 4u, 1);
    while (cinfo->output_scanline < cinfo->output_height) {
        // Worked out before the read, which advances output_scanline; the CMYK conversion below
        // still needs this row.
        std::uint8_t* row = topRow - static_cast<std::size_t>(cinfo->output_scanline) * stride;
        JSAMPROW target = cmykRow ? cmykRow[0] : row;
        if (jpeg_read_scanlines(cinfo, &target, 1) != 1)
            break;
        if (cmykRow)
            CmykToBgr(cmykRow[0], row, cinfo->output_width, plan->adobeInverted);
    }
    // Raises through the error exit if the loop stopped before the last row. A truncated stream
    // usually gets here with all its rows, because libjpeg supplies the missing end and only
    // warns.
    jpeg_finish_decompress(cinfo);
    return true;
}

// ---- Encoding ----------------------------------------------------------------

// Appends to a growing malloc'd buffer that the caller owns and frees on every
// path. (libjpeg's own memory destination frees the caller's pointer when it
// grows, so after an error the caller cannot tell what to free.)
struct GrowingDestination : jpeg_destination_mgr {
    unsigned char* buffer;
    std::size_t capacity;

    static GrowingDestination* Of(j_compress_ptr cinfo)
    {
        return static_cast<GrowingDestination*>(cinfo->dest);
    }
    static void Init(j_compress_ptr cinfo)
    {
        GrowingDestination* d = Of(cinfo);
        d->next_output_byte = d->buffer;
        d->free_in_buffer = d->capacity;
    }
    // Called with the buffer full, so the old capacity is also the count of bytes written: from 64
    // KiB it grows to 128 KiB and writing goes on at offset 65,536. If realloc fails, the old
    // buffer stays in `buffer` for the guard to free.
    static boolean Grow(j_compress_ptr cinfo)
    {
        GrowingDestination* d = Of(cinfo);
        const std::size_t grown = d->capacity * 2;
        auto* more = static_cast<unsigned char*>(std::realloc(d->buffer, grown));
        if (!more) {
            cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
            (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
        }
        d->buffer = more;
        d->next_output_byte = more + d->capacity;
        d->free_in_buffer = grown - d->capacity;
        d->capacity = grown;
        return TRUE;
    }
    static void Term(j_compress_ptr) { }
    // Meaningful once Init has run; after a finished encode it is the length of the stream.
    std::size_t Used() const { return capacity - free_in_buffer; }
};

struct FreeBytes {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// Frees the destination's buffer, wherever growing has moved it.
struct OutputGuard {
    GrowingDestination* dest;
    ~OutputGuard() { std::free(dest->buffer); }
};

struct EncodeJob {
    const std::uint8_t* topRow; // 24-bit blue-green-red rows, stored bottom-up
    std::size_t stride;
    int width;
    int height;
    int quality;
    bool progressive;
};

bool EncodeFrame(jpeg_compress_struct* cinfo, GrowingDestination* dest, const EncodeJob* job)
{
    if (setjmp(ErrorsOf(cinfo)->jump))
        return false;
    jpeg_create_compress(cinfo);
    cinfo->dest = dest;
    // Has to precede jpeg_simple_progression, which builds its scan script from the components and
    // colour space set here.
    SetBgrEncoding(cinfo, job->width, job->height, job->quality);
    if (job->progressive)
        jpeg_simple_progression(cinfo);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        // libjpeg only reads input rows.
        JSAMPROW row = const_cast<JSAMPROW>(
            job->topRow - static_cast<std::size_t>(cinfo->next_scanline) * job->stride);
        // Advances next_scanline by one each time, since Grow either makes room or leaves through
        // the error exit and so never suspends the encoder.
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

// ---- Files -------------------------------------------------------------------

// Pipes, devices and sockets are neither read nor replaced: reading one may
// wait for a writer or never end, and replacing one would destroy it.
int NotRegularReason(const struct stat& st)
{
    // Meant for files already known not to be regular: a directory gives EISDIR, the rest EINVAL.
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// Reads until `count` bytes or the end of the file; returns how many came.
std::size_t ReadSome(int fd, std::uint8_t* into, std::size_t count, const std::string& path)
{
    std::size_t got = 0;
    while (got < count) {
        // A read may return less than asked for, so the loop goes on until the count is reached,
        // the file ends or a real error raises.
        const ssize_t n = ::read(fd, into + got, count - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseFOpenError(path, errno);
        if (n == 0)
            break; // the file shrank meanwhile
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Reads the whole file, unless its first two bytes already show that it is no
// JPEG stream: then only those are kept, for the codec to refuse, and a large
// file of another kind is never read into memory.
void ReadJpegBytes(const std::string& path, std::shared_ptr<std::uint8_t>& data, std::size_t& size)
{
    struct stat st { };
    // Looked at before opening too: opening some devices has effects of its own.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        RaiseFOpenError(path, NotRegularReason(st));
    // Not blocking: a pipe put in the file's place meanwhile must not make us
    // wait for a writer. It makes no difference to reading a regular file.
    FileCloser file { ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) };
    if (file.fd < 0)
        RaiseFOpenError(path, errno);
    // Checked again on the open descriptor, because the path may have come to name another file
    // since the first look.
    if (::fstat(file.fd, &st) != 0)
        RaiseFOpenError(path, errno);
    if (!S_ISREG(st.st_mode))
        RaiseFOpenError(path, NotRegularReason(st));
    // Others may read the file with us; a writer that holds it locks us out.
    if (::flock(file.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        RaiseFOpenError(path, errno);

    std::size_t expected = static_cast<std::size_t>(st.st_size);
    std::uint8_t start[2] = {};
    const std::size_t started = ReadSome(file.fd, start, std::min<std::size_t>(expected, 2), path);
    // Leaves `expected` at the 0 to 2 bytes already read, so the block stays tiny and the second
    // read below is skipped.
    if (started < 2 || start[0] != 0xFF || start[1] != 0xD8)
        expected = started;
    pixelmemory::Block block = pixelmemory::Allocate(expected);
    std::copy(start, start + started, block.get());
    std::size_t got = started;
    if (got == 2 && expected > got)
        got += ReadSome(file.fd, block.get() + got, expected - got, path);
    // The block goes back through the deleter it was allocated with; the shared_ptr runs it even
    // if its own construction fails.
    const pixelmemory::Free release = block.get_deleter();
    data = std::shared_ptr<std::uint8_t>(block.release(), release);
    // The count really read, which is below the size first seen if the file shrank.
    size = got;
}

} // namespace

// ---- Errors --------------------------------------------------------------------

EJPEGCodec::EJPEGCodec(int code, std::string codecText)
    : EJPEG("JPEG error #" + std::to_string(code))
    , code_(code)
    , codecText_(std::move(codecText))
{
}

// Builds libjpeg's own message without a codec: the formatter needs only the error manager. The
// too-big text has a number in it, the largest side allowed, so that parameter is filled in first.
void RaiseJpegError(int code)
{
    jpeg_error_mgr errors {};
    jpeg_std_error(&errors);
    errors.msg_code = code;
    if (code == JERR_IMAGE_TOO_BIG)
        errors.msg_parm.i[0] = JPEG_MAX_DIMENSION;
    jpeg_common_struct common {};
    common.err = &errors;
    char text[JMSG_LENGTH_MAX] = {};
    (*errors.format_message)(&common, text);
    throw EJPEGCodec(code, text);
}

// ---- TJPEGImage ----------------------------------------------------------------

TJPEGSettings TJPEGImage::DefaultSettings()
{
    TJPEGSettings settings;
    // The depth the application read when it started; later changes of the
    // display do not count.
    if (display::StartupColorDepth() <= 8)
        settings.PixelFormat = TJPEGPixelFormat::jf8Bit;
    return settings;
}

TJPEGImage::TJPEGImage()
    : settings_(DefaultSettings())
{
}

TJPEGImage::~TJPEGImage() = default;

int TJPEGImage::Width() const
{
    // The bitmap decides when there is one; otherwise the size from the header serves, so asking
    // for it never decodes.
    return hasBitmap_ ? bitmap_.Width() : streamWidth_;
}

int TJPEGImage::Height() const
{
    return hasBitmap_ ? bitmap_.Height() : streamHeight_;
}

// Leaves the bitmap alone. `hasStream_` is kept apart from the pointer because an empty stream
// also counts as a stream.
void TJPEGImage::DropStream()
{
    stream_.reset();
    streamSize_ = 0;
    hasStream_ = false;
    streamWidth_ = 0;
    streamHeight_ = 0;
}

// Takes 64-bit sizes so that a joined height beyond int can be tested. A side equal to the limit
// passes, and so does a picture without pixels.
void TJPEGImage::CheckEncodable(std::int64_t width, std::int64_t height)
{
    if (width > 0 && height > 0 && (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION))
        RaiseJpegError(JERR_IMAGE_TOO_BIG);
}

void TJPEGImage::ReadJpegFile(const std::string& path)
{
    std::shared_ptr<std::uint8_t> data;
    std::size_t size = 0;
    // Everything is read before the picture changes, so a file that cannot be read leaves the old
    // contents in place.
    ReadJpegBytes(path, data, size);
    ReadJpegStream(std::move(data), size);
}

void TJPEGImage::ReadJpegData(const std::uint8_t* data, std::size_t size)
{
    pixelmemory::Block block = pixelmemory::Allocate(size);
    if (size != 0)
        std::memcpy(block.get(), data, size);
    const pixelmemory::Free release = block.get_deleter();
    ReadJpegStream(std::shared_ptr<std::uint8_t>(block.release(), release), size);
}

// Replaces the whole picture and shares `data` without copying it. Zero bytes are accepted as a
// picture of 0 by 0. If the header is refused, the exception leaves the new bytes held and the
// size at 0 by 0.
void TJPEGImage::ReadJpegStream(std::shared_ptr<std::uint8_t> data, std::size_t size)
{
    DropStream();
    bitmap_.Clear();
    hasBitmap_ = false;
    stream_ = std::move(data);
    streamSize_ = size;
    hasStream_ = true;
    if (size == 0)
        return;

    JpegErrorManager errors;
    jpeg_decompress_struct cinfo {};
    cinfo.err = &errors;
    DecompressGuard guard { &cinfo };
    HeaderInfo header {};
    if (!ReadHeaderFrame(&cinfo, stream_.get(), streamSize_, &header))
        RaiseCodecError(errors);
    streamWidth_ = header.width;
    streamHeight_ = header.height;
    // Carried over so that encoding the picture again keeps its kind of stream.
    settings_.ProgressiveEncoding = header.multipleScans;
}

void TJPEGImage::TakeBitmap(const TBitmap& source)
{
    // The old stream must go, or WriteJpegFile would write it in place of the new pixels.
    DropStream();
    bitmap_ = source;
    hasBitmap_ = true;
}

// The decoded bitmap is kept, so later calls only copy it. If decoding raises, `target` is
// untouched.
void TJPEGImage::CopyToBitmap(TBitmap& target)
{
    if (!hasBitmap_)
        DecodeToBitmap();
    target = bitmap_;
}

// Works in locals and sets `bitmap_` last, so a failure leaves the stream as it was and the
// picture still undecoded.
void TJPEGImage::DecodeToBitmap()
{
    JpegErrorManager errors;
    jpeg_decompress_struct cinfo {};
    cinfo.err = &errors;
    DecompressGuard guard { &cinfo };

    DecodePlan plan {};
    const bool eightBit = settings_.PixelFormat == TJPEGPixelFormat::jf8Bit;
    if (!PrepareDecodeFrame(&cinfo, stream_.get(), streamSize_, eightBit, settings_.Smoothing, &plan))
        RaiseCodecError(errors);

    // A small file may declare a picture far larger than the machine holds:
    // refuse it before libjpeg or the bitmap takes the memory.
    const TPixelFormat format
        = plan.output == Output::Quantized8 ? TPixelFormat::pf8bit : TPixelFormat::pf24bit;
    // Multiplied in 64 bits: 60,000 by 60,000 pixels at 24 bits need 10.8 billion bytes, more than
    // 32 bits can hold.
    const std::uint64_t pixelBytes
        = static_cast<std::uint64_t>(TBitmap::StrideFor(plan.width, format == TPixelFormat::pf8bit ? 8 : 24))
        * static_cast<std::uint64_t>(plan.height);
    pixelmemory::CheckAvailable(static_cast<std::size_t>(pixelBytes + plan.codecBytes));

    if (!StartDecodeFrame(&cinfo))
        RaiseCodecError(errors);

    TBitmap decoded(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), format);
    if (plan.output == Output::Quantized8) {
        // A grey colour map has a single row, so the same value serves red, green and blue.
        const bool grey = cinfo.out_color_components == 1;
        std::vector<TRGBQuad> palette(static_cast<std::size_t>(cinfo.actual_number_of_colors));
        for (std::size_t i = 0; i < palette.size(); ++i) {
            TRGBQuad& entry = palette[i];
            entry.rgbRed = cinfo.colormap[0][i];
            entry.rgbGreen = grey ? cinfo.colormap[0][i] : cinfo.colormap[1][i];
            entry.rgbBlue = grey ? cinfo.colormap[0][i] : cinfo.colormap[2][i];
        }
        decoded.SetPalette(std::move(palette));
    }
    if (!decoded.Empty()) {
        std::uint8_t* bottom = decoded.Bits();
        // The top row is stored last: with 3 rows of 300 bytes it starts at offset 600, and
        // ReadRowsFrame steps back to 0.
        std::uint8_t* top = bottom
            + static_cast<std::size_t>(decoded.Height() - 1) * static_cast<std::size_t>(decoded.Stride());
        if (!ReadRowsFrame(&cinfo, top, static_cast<std::size_t>(decoded.Stride()), &plan))
            RaiseCodecError(errors);
    }
    bitmap_ = std::move(decoded);
    hasBitmap_ = true;
}

void TJPEGImage::EncodeFromBitmap()
{
    DropStream();
    if (!hasBitmap_ || bitmap_.Empty()) {
        // Without pixels the result is an empty stream that counts as present, so WriteJpegFile
        // passes on zero bytes.
        hasStream_ = true;
        return;
    }
    // Shares the pixels when the bitmap already is 24-bit.
    const TBitmap source = bitmap_.ConvertedTo24();
    const std::uint8_t* bottom = source.Bits();
    EncodeJob job {};
    job.stride = static_cast<std::size_t>(source.Stride());
    job.topRow = bottom + static_cast<std::size_t>(source.Height() - 1) * job.stride;
    job.width = source.Width();
    job.height = source.Height();
    job.quality = settings_.CompressionQuality;
    job.progressive = settings_.ProgressiveEncoding;

    GrowingDestination dest {};
    dest.init_destination = &GrowingDestination::Init;
    dest.empty_output_buffer = &GrowingDestination::Grow;
    dest.term_destination = &GrowingDestination::Term;
    // Must not be 0, since Grow doubles it.
    dest.capacity = 64 * 1024;
    dest.buffer = static_cast<unsigned char*>(std::malloc(dest.capacity));
    if (!dest.buffer)
        throw EOutOfResources();
    OutputGuard output { &dest };

    JpegErrorManager errors;
    jpeg_compress_struct cinfo {};
    cinfo.err = &errors;
    CompressGuard guard { &cinfo };
    if (!EncodeFrame(&cinfo, &dest, &job))
        RaiseCodecError(errors);

    const std::size_t used = dest.Used();
    // Gives back the unused tail. If that fails the larger buffer is kept, and asking for at least
    // 1 byte avoids a realloc to size 0.
    if (void* fitted = std::realloc(dest.buffer, used ? used : 1))
        dest.buffer = static_cast<unsigned char*>(fitted);
    // Setting `buffer` to null makes OutputGuard's later free do nothing, so the bytes have one
    // owner.
    std::unique_ptr<std::uint8_t, FreeBytes> bytes(std::exchange(dest.buffer, nullptr));
    stream_ = std::shared_ptr<std::uint8_t>(std::move(bytes));
    streamSize_ = used;
    hasStream_ = true;
    streamWidth_ = job.width;
    streamHeight_ = job.height;
}

void TJPEGImage::WriteJpegFile(const std::string& path)
{
    if (!hasStream_)
        EncodeFromBitmap();
    ReplaceFileWith(path, stream_.get(), streamSize_);
}

// ---- TJPEGRowReader --------------------------------------------------------------

namespace {
// Reads rows into the caller's rows, through `scratch` when the codec's rows
// are not blue-green-red (palette indexes, CMYK).
bool ReadSomeRowsFrame(jpeg_decompress_struct* cinfo, std::uint8_t* const* rows, int count,
    const DecodePlan* plan, std::uint8_t* scratch, const TRGBQuad* palette)
{
    if (setjmp(ErrorsOf(cinfo)->jump))
        return false;
    int done = 0;
    while (done < count && cinfo->output_scanline < cinfo->output_height) {
        if (plan->output == Output::Bgr24) {
            // The codec may give fewer rows than asked for in one call, so the loop asks again for
            // the rest.
            JSAMPARRAY target = const_cast<JSAMPARRAY>(rows + done);
            const JDIMENSION n = jpeg_read_scanlines(cinfo, target, static_cast<JDIMENSION>(count - done));
            if (n == 0)
                break;
            done += static_cast<int>(n);
            continue;
        }
        JSAMPROW target = scratch;
        if (jpeg_read_scanlines(cinfo, &target, 1) != 1)
            break;
        std::uint8_t* out = rows[done++];
        if (plan->output == Output::Cmyk) {
            CmykToBgr(scratch, out, cinfo->output_width, plan->adobeInverted);
            continue;
        }
        for (JDIMENSION x = 0; x < cinfo->output_width; ++x, out += 3) {
            const TRGBQuad& c = palette[scratch[x]];
            out[0] = c.rgbBlue;
            out[1] = c.rgbGreen;
            out[2] = c.rgbRed;
        }
    }
    // Rows the codec did not give stay black, as in a fresh bitmap; finishing
    // then reports what went wrong.
    for (int i = done; i < count; ++i)
        std::memset(rows[i], 0, static_cast<std::size_t>(cinfo->output_width) * 3);
    // Finishes after the last row, or early to report rows that did not come. With 100 rows read
    // 16 at a time, the seventh call gets 4 rows, blackens 12 and finishes here.
    if (cinfo->output_scanline >= cinfo->output_height || done < count)
        jpeg_finish_decompress(cinfo);
    return true;
}
} // namespace

// Lives on the heap, so the address stored in `cinfo.err` stays valid if the reader moves. Its
// destructor releases the codec even when the reader's constructor throws.
struct TJPEGRowReader::State {
    JpegErrorManager errors;
    jpeg_decompress_struct cinfo {};
    DecodePlan plan {};
    std::vector<std::uint8_t> scratch;
    std::vector<TRGBQuad> palette;
    // Set once the last row is out; the codec is finished then and must not be asked for more.
    bool finished = false;

    State() { cinfo.err = &errors; }
    ~State() { jpeg_destroy_decompress(&cinfo); }
};

// Starts the decoder at once and does not copy `data`, which must therefore outlive the reader.
TJPEGRowReader::TJPEGRowReader(const std::uint8_t* data, std::size_t size, bool keepWarnings)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    // Set before the header is read, so that warnings from the header count too.
    s.errors.keepWarnings = keepWarnings;
    const TJPEGSettings settings = TJPEGImage::DefaultSettings();
    const bool eightBit = settings.PixelFormat == TJPEGPixelFormat::jf8Bit;
    if (!PrepareDecodeFrame(&s.cinfo, data, size, eightBit, settings.Smoothing, &s.plan))
        RaiseCodecError(s.errors);
    // Only libjpeg's own buffers are counted, since no whole picture is kept here.
    pixelmemory::CheckAvailable(static_cast<std::size_t>(s.plan.codecBytes));
    if (!StartDecodeFrame(&s.cinfo))
        RaiseCodecError(s.errors);
    if (s.plan.output == Output::Quantized8) {
        const bool grey = s.cinfo.out_color_components == 1;
        // Full size, so that no index byte can fall outside it, though fewer colours may be filled
        // in.
        s.palette.resize(256);
        for (int i = 0; i < s.cinfo.actual_number_of_colors; ++i) {
            TRGBQuad& entry = s.palette[static_cast<std::size_t>(i)];
            entry.rgbRed = s.cinfo.colormap[0][i];
            entry.rgbGreen = grey ? s.cinfo.colormap[0][i] : s.cinfo.colormap[1][i];
            entry.rgbBlue = grey ? s.cinfo.colormap[0][i] : s.cinfo.colormap[2][i];
        }
    }
    // Four bytes a pixel fit a CMYK row and are more than palette indexes need.
    if (s.plan.output != Output::Bgr24)
        s.scratch.resize(static_cast<std::size_t>(s.cinfo.output_width) * 4u);
}

TJPEGRowReader::~TJPEGRowReader() = default;

int TJPEGRowReader::Width() const
{
    return static_cast<int>(state_->cinfo.output_width);
}

int TJPEGRowReader::Height() const
{
    return static_cast<int>(state_->cinfo.output_height);
}

// Gives the next `count` rows from the top down, each needing room for Width() * 3 bytes. After
// the last row, further calls return without touching the caller's rows.
void TJPEGRowReader::ReadRows(std::uint8_t* const* rows, int count)
{
    State& s = *state_;
    if (count <= 0 || s.finished)
        return;
    if (!ReadSomeRowsFrame(&s.cinfo, rows, count, &s.plan, s.scratch.data(), s.palette.data()))
        RaiseCodecError(s.errors);
    if (s.cinfo.output_scanline >= s.cinfo.output_height)
        s.finished = true;
}

// Stays 0 unless the reader was made with `keepWarnings`, and can still rise until the last row
// has been read.
int TJPEGRowReader::Warnings() const
{
    return state_->errors.warnings;
}

std::string TJPEGRowReader::FirstWarning() const
{
    return state_->errors.warnings > 0 ? std::string(state_->errors.firstWarning) : std::string();
}

// ---- Exif ------------------------------------------------------------------------

namespace {
bool ReadMarkersFrame(jpeg_decompress_struct* cinfo, const unsigned char* data, std::size_t size,
    const unsigned char** exif, unsigned* exifSize)
{
    if (setjmp(ErrorsOf(cinfo)->jump))
        return false;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    // Must come before the header is read, or libjpeg skips the marker. The limit is above what
    // one marker can hold, so its data is kept whole.
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(cinfo, TRUE);
    static const unsigned char kExif[6] = { 'E', 'x', 'i', 'f', 0, 0 };
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        // Other data can use the same marker, so the first one with the Exif signature is taken.
        // The length is tested first to keep the comparison inside the data.
        if (m->data_length >= sizeof kExif && std::memcmp(m->data, kExif, sizeof kExif) == 0) {
            *exif = m->data;
            *exifSize = m->data_length;
            break;
        }
    }
    return true;
}
} // namespace

std::vector<std::uint8_t> ReadExifSegment(const std::uint8_t* data, std::size_t size)
{
    JpegErrorManager errors;
    jpeg_decompress_struct cinfo {};
    cinfo.err = &errors;
    DecompressGuard guard { &cinfo };
    const unsigned char* exif = nullptr;
    unsigned exifSize = 0;
    if (!ReadMarkersFrame(&cinfo, data, size, &exif, &exifSize))
        RaiseCodecError(errors);
    // Copied while the codec still lives, since the marker's bytes belong to it. The six signature
    // bytes are included; a stream without Exif data gives an empty vector.
    return exif ? std::vector<std::uint8_t>(exif, exif + exifSize) : std::vector<std::uint8_t>();
}
