/*
 * Makes the JPEG streams, reference decodings, files and process conditions that tests need. Each
 * encoder configures a Compressor, builds its rows of samples and hands both to Compress, which
 * has to come last because it destroys the libjpeg object. Further helpers decode a stream with
 * fixed settings, or spoil one by cutting it off or changing the size it claims. The classes
 * towards the end set something up in their constructor and undo it in their destructor, so each
 * is meant to live as a local object for the length of a test.
 */
#include "support/JpegFixtures.h"

#include "platform/TestSeams.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

namespace {
// A TColor holds red in its lowest byte, then green, then blue: 0x00FF8040 is red 64, green 128,
// blue 255.
std::uint8_t Red(TColor c)
{
    return c & 0xFF;
}
std::uint8_t Green(TColor c)
{
    return (c >> 8) & 0xFF;
}
std::uint8_t Blue(TColor c)
{
    return (c >> 16) & 0xFF;
}

// Ink values of a colour, black taken out first.
void InkOf(TColor colour, std::uint8_t ink[4])
{
    const int r = Red(colour), g = Green(colour), b = Blue(colour);
    // Black is what the brightest channel lacks, and the other inks are measured against that
    // channel. For rgb(200,100,0) top is 200, so black is 55, cyan 0, magenta 100 * 255 / 200 =
    // 127 and yellow 255.
    const int top = std::max({ r, g, b });
    ink[3] = static_cast<std::uint8_t>(255 - top);
    const int rgb[3] = { r, g, b };
    // For pure black top is 0 and there is nothing to divide by: the three colour inks stay 0 and
    // black alone is 255.
    for (int i = 0; i < 3; ++i)
        ink[i] = static_cast<std::uint8_t>(top == 0 ? 0 : (top - rgb[i]) * 255 / top);
}

// libjpeg's compressor for a width x height picture, reporting through the
// standard error handler; Compress finishes and destroys it.
struct Compressor {
    Compressor(int width, int height)
    {
        // Set before jpeg_create_compress, which may already report through it. The standard
        // handler ends the process on a fatal error, so callers see no failure to handle.
        cinfo.err = jpeg_std_error(&errors);
        jpeg_create_compress(&cinfo);
        cinfo.image_width = static_cast<JDIMENSION>(width);
        cinfo.image_height = static_cast<JDIMENSION>(height);
    }
    // cinfo.err points at this object's own errors member; a copy would still point at the first
    // object's.
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr errors {};
};

// Expects cinfo fully configured and as many rows as image_height: libjpeg treats finishing with
// fewer as a fatal error. Each app1 entry becomes one APP1 segment.
Bytes Compress(jpeg_compress_struct& cinfo, const std::vector<std::vector<JSAMPLE>>& rows,
    const std::vector<Bytes>& app1 = {})
{
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one and enlarges it as needed. buffer and size hold
    // their final values only after jpeg_finish_compress, and the memory is then the caller's to
    // free.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg takes extra markers only between the start and the first row.
    for (const Bytes& s : app1)
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, s.data(), static_cast<unsigned>(s.size()));
    for (const auto& row : rows) {
        // libjpeg's row type is not const, though the compressor just reads the samples.
        JSAMPROW p = const_cast<JSAMPROW>(row.data());
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&cinfo);
    return out;
}
} // namespace

// Red and green above, blue and white below. With an odd size the middle line belongs to the right
// or lower part: at width 5, columns 0 and 1 are left and 2 to 4 are right.
TColor Quarters(int x, int y, int w, int h)
{
    const bool right = x >= w / 2, lower = y >= h / 2;
    if (!lower)
        return right ? 0x0000FF00 : 0x000000FF;
    return right ? 0x00FFFFFF : 0x00FF0000;
}

TColor GreyQuarters(int x, int y, int w, int h)
{
    static const std::uint32_t levels[4] = { 0, 85, 170, 255 };
    // Counts the quarters row by row: 0 top left, 85 top right, 170 bottom left, 255 bottom right.
    const std::uint32_t level = levels[(y >= h / 2) * 2 + (x >= w / 2)];
    // Copies the level into all three channels: 85 is 0x55 and becomes 0x555555.
    return level * 0x010101u;
}

Bytes MakeJpeg(int width, int height, Stored stored, const Pattern& pattern, bool progressive)
{
    Compressor compressor(width, height);
    jpeg_compress_struct& cinfo = compressor.cinfo;
    // Chooses the samples handed to libjpeg, not yet how they are stored. The defaults below turn
    // RGB into YCbCr and keep grey and CMYK, so Rgb and YcckAdobe need a further call.
    switch (stored) {
    case Stored::YCbCr:
    case Stored::Rgb:
        cinfo.in_color_space = JCS_RGB;
        cinfo.input_components = 3;
        break;
    case Stored::Grey:
        cinfo.in_color_space = JCS_GRAYSCALE;
        cinfo.input_components = 1;
        break;
    case Stored::CmykAdobe:
    case Stored::CmykPlain:
    case Stored::YcckAdobe:
        cinfo.in_color_space = JCS_CMYK;
        cinfo.input_components = 4;
        break;
    case Stored::Components2:
    case Stored::Components5:
        cinfo.in_color_space = JCS_UNKNOWN;
        cinfo.input_components = stored == Stored::Components2 ? 2 : 5;
        break;
    }
    // Derives its settings from the input colour space, so it comes after the switch, and before
    // the changes below, which it would overwrite.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    if (stored == Stored::Rgb)
        jpeg_set_colorspace(&cinfo, JCS_RGB);
    if (stored == Stored::YcckAdobe)
        jpeg_set_colorspace(&cinfo, JCS_YCCK);
    // The defaults for CMYK switch this marker on. Without it the inks are also written
    // uninverted, see the pixel loop.
    if (stored == Stored::CmykPlain)
        cinfo.write_Adobe_marker = FALSE;
    // The scan script is built from the stored components, so this has to follow the colour space
    // calls.
    if (progressive)
        jpeg_simple_progression(&cinfo);
    // One scan holds at most four components: give each its own.
    jpeg_scan_info scans[MAX_COMPONENTS] {};
    // The progressive script already keeps within that limit. cinfo just points at scans, which is
    // why the array is declared outside this block: it has to last until Compress returns.
    if (!progressive && cinfo.num_components > 4) {
        for (int i = 0; i < cinfo.num_components; ++i) {
            scans[i].comps_in_scan = 1;
            scans[i].component_index[0] = i;
            scans[i].Ss = 0;
            scans[i].Se = 63;
        }
        cinfo.scan_info = scans;
        cinfo.num_scans = cinfo.num_components;
    }

    const int n = cinfo.input_components;
    std::vector<std::vector<JSAMPLE>> rows(
        static_cast<std::size_t>(height), std::vector<JSAMPLE>(static_cast<std::size_t>(width * n)));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const TColor c = pattern(x, y, width, height);
            JSAMPLE* px = &rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x * n)];
            // Takes the red channel for grey, so a pattern meant for Stored::Grey should have
            // equal channels.
            if (n == 1) {
                px[0] = Red(c);
            } else if (n == 4) {
                std::uint8_t ink[4];
                InkOf(c, ink);
                // With the Adobe marker, inks are stored inverted: white, which has no ink, is
                // four times 255 there and four times 0 in the plain form.
                const bool inverted = stored != Stored::CmykPlain;
                for (int i = 0; i < 4; ++i)
                    px[i] = inverted ? static_cast<JSAMPLE>(255 - ink[i]) : ink[i];
            } else {
                // Components beyond the third start over: five get red, green, blue, red, green,
                // and two get red and green.
                for (int i = 0; i < n; ++i)
                    px[i] = i % 3 == 0 ? Red(c) : i % 3 == 1 ? Green(c) : Blue(c);
            }
        }
    }
    return Compress(cinfo, rows);
}

// Decodes with fixed settings to compare other decodings with. Grey streams are reduced to a
// palette even when quantized is false.
ReferencePicture ReferenceDecoding(const Bytes& stream, bool quantized)
{
    jpeg_decompress_struct cinfo {};
    jpeg_error_mgr errors {};
    cinfo.err = jpeg_std_error(&errors);
    // Silences warnings, so a stream that is cut short is decoded as far as it goes without noise.
    // Fatal errors still end the process.
    errors.emit_message = [](j_common_ptr, int) {};
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Chosen after the header is read, which sets the defaults, and before decompression starts.
    // libjpeg has no conversion from CMYK or YCCK to RGB, so such streams cannot be given here.
    cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    cinfo.dct_method = JDCT_FLOAT;
    cinfo.do_block_smoothing = TRUE;
    cinfo.do_fancy_upsampling = TRUE;
    const bool grey = cinfo.out_color_space == JCS_GRAYSCALE;
    if (quantized || grey) {
        cinfo.quantize_colors = TRUE;
        cinfo.desired_number_of_colors = 236;
        cinfo.two_pass_quantize = TRUE;
        cinfo.dither_mode = JDITHER_FS;
    }
    jpeg_start_decompress(&cinfo);
    ReferencePicture picture;
    picture.width = static_cast<int>(cinfo.output_width);
    picture.height = static_cast<int>(cinfo.output_height);
    // 0 stands for a picture that was not reduced to a palette.
    picture.colours = cinfo.quantize_colors ? cinfo.actual_number_of_colors : 0;
    // A quantized row holds one palette index for each pixel, whatever the number of colour
    // components.
    const int samples = cinfo.quantize_colors ? 1 : cinfo.output_components;
    std::vector<JSAMPLE> row(static_cast<std::size_t>(picture.width * samples));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW p = row.data();
        jpeg_read_scanlines(&cinfo, &p, 1);
        for (int x = 0; x < picture.width; ++x) {
            unsigned r, g, b;
            if (cinfo.quantize_colors) {
                const int index = row[static_cast<std::size_t>(x)];
                r = cinfo.colormap[0][index];
                // A grey palette has a single row, so colormap[1] and colormap[2] must not be read
                // for it.
                g = grey ? r : cinfo.colormap[1][index];
                b = grey ? r : cinfo.colormap[2][index];
            } else if (grey) {
                r = g = b = row[static_cast<std::size_t>(x)];
            } else {
                r = row[static_cast<std::size_t>(3 * x)];
                g = row[static_cast<std::size_t>(3 * x + 1)];
                b = row[static_cast<std::size_t>(3 * x + 2)];
            }
            picture.pixels.push_back(r | g << 8 | b << 16);
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return picture;
}

std::string JpegErrorText(int code)
{
    return "JPEG error #" + std::to_string(code);
}

// Encodes the bitmap with one fixed set of choices: quality 90, the floating-point DCT and
// otherwise libjpeg's defaults, among them YCbCr storage with halved chroma.
Bytes ReferenceEncoding(const TBitmap& bitmap)
{
    Compressor compressor(bitmap.Width(), bitmap.Height());
    jpeg_compress_struct& cinfo = compressor.cinfo;
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    // Set after jpeg_set_defaults, which would put the default method back.
    cinfo.dct_method = JDCT_FLOAT;
    jpeg_set_quality(&cinfo, 90, TRUE);
    std::vector<std::vector<JSAMPLE>> rows;
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::vector<JSAMPLE> row;
        for (int x = 0; x < bitmap.Width(); ++x) {
            const TColor c = bitmap.Pixel(x, y);
            row.insert(row.end(), { Red(c), Green(c), Blue(c) });
        }
        rows.push_back(std::move(row));
    }
    return Compress(cinfo, rows);
}

Bytes EncodeRgb(int width, int height, const RgbPattern& pattern, const EncodeSettings& settings)
{
    Compressor compressor(width, height);
    jpeg_compress_struct& cinfo = compressor.cinfo;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // Forcing baseline caps the quantisation steps at 255; without it a low quality can give
    // larger ones, which need 16-bit tables.
    jpeg_set_quality(&cinfo, settings.quality, settings.forceBaseline ? TRUE : FALSE);
    cinfo.arith_code = settings.arithmetic ? TRUE : FALSE;
    // Counted in rows of MCUs, not of pixels; 0 writes no restart markers.
    cinfo.restart_in_rows = settings.restartRows;
    // The chroma components keep a factor of 1, so these say how much coarser chroma is: 2 and 1
    // halve it across but not down. The defaults had set 2 and 2.
    cinfo.comp_info[0].h_samp_factor = settings.lumaH;
    cinfo.comp_info[0].v_samp_factor = settings.lumaV;
    if (settings.progressive)
        jpeg_simple_progression(&cinfo);
    std::vector<std::vector<JSAMPLE>> rows(
        static_cast<std::size_t>(height), std::vector<JSAMPLE>(static_cast<std::size_t>(width) * 3));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pattern(x, y, rows[static_cast<std::size_t>(y)].data() + 3 * x);
    return Compress(cinfo, rows, settings.app1);
}

// Keeps the headers and the first third of what starts at the first scan marker. With that marker
// at byte 600 of 3000, 600 + 2400 / 3 = 1400 bytes remain. Without a marker just the last byte is
// dropped, and an empty stream stays empty.
Bytes CutOff(const Bytes& whole)
{
    std::size_t scan = 0;
    while (scan + 1 < whole.size() && !(whole[scan] == 0xFF && whole[scan + 1] == 0xDA))
        ++scan;
    return Bytes(whole.begin(), whole.begin() + static_cast<long>(scan + (whole.size() - scan) / 3));
}

// Overwrites the size the stream claims and leaves the scan data alone, so the two no longer
// agree. Each size is cut to 16 bits.
void PatchFrameSize(Bytes& stream, int width, int height)
{
    // Starts after the two bytes that open the stream and looks for a baseline (C0) or progressive
    // (C2) frame header; other frame types, such as arithmetic-coded ones, end in the exception.
    for (std::size_t i = 2; i + 9 < stream.size(); ++i) {
        if (stream[i] == 0xFF && (stream[i + 1] == 0xC0 || stream[i + 1] == 0xC2)) {
            // The marker, a two-byte length and the precision take five bytes; then comes the
            // height before the width, high byte first. A height of 3000 is written as 0B B8.
            stream[i + 5] = static_cast<std::uint8_t>(height >> 8);
            stream[i + 6] = static_cast<std::uint8_t>(height);
            stream[i + 7] = static_cast<std::uint8_t>(width >> 8);
            stream[i + 8] = static_cast<std::uint8_t>(width);
            return;
        }
    }
    throw std::runtime_error("no frame header");
}

TempFolder::TempFolder()
{
    // mkdtemp writes the chosen name over the X's, so the string has to be writable, and path_ is
    // taken from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "picmerge-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    // The overloads taking an error code do not throw on file errors, which a destructor must not
    // let out.
    std::error_code ec;
    // A test may have taken rights away from the folder; without them its entries could not be
    // listed or removed.
    std::filesystem::permissions(
        path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempFolder::Names() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    // The directory iterator promises no order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Throws for a file that cannot be opened, so a missing file is not mistaken for an empty one.
Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// The largest difference in any one channel, not the sum: rgb(10,20,30) and rgb(13,18,30) are 3
// apart.
int ChannelDistance(TColor a, TColor b)
{
    return std::max({ std::abs(int(Red(a)) - int(Red(b))), std::abs(int(Green(a)) - int(Green(b))),
        std::abs(int(Blue(a)) - int(Blue(b))) });
}

std::string ColourText(TColor c)
{
    char text[32];
    std::snprintf(text, sizeof text, "rgb(%d,%d,%d)", Red(c), Green(c), Blue(c));
    return text;
}

MemoryCeiling::MemoryCeiling(std::size_t bytes)
{
    pixelmemory::SetCeiling(bytes);
}
// Sets 0 and not the earlier value, so of two nested objects the inner one ends the outer one's
// ceiling too.
MemoryCeiling::~MemoryCeiling()
{
    pixelmemory::SetCeiling(0);
}

// Frees a reader stuck on opening a named pipe, so that the test fails instead of hanging. For the
// first ten seconds the thread does nothing, and a test that ends by then is left undisturbed.
PipeRescue::PipeRescue(std::string path)
    : path_(std::move(path))
{
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        if (stop_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_; }))
            return;
        // Opening the writing end succeeds only while someone waits to read.
        while (!stopping_) {
            // Without O_NONBLOCK this open would itself wait for a reader. Opening and closing
            // again lets the reader's open return and its read meet end of file.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st { };
                // An ordinary file at that path can be opened too, but that rescued nobody.
                if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
                    rescued_ = true;
                ::close(fd);
            }
            // Tried again every 50 ms, as a reader may come later or open the pipe a second time.
            // The wait gives up the mutex, so the destructor can get in.
            stop_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
        }
    });
}

PipeRescue::~PipeRescue()
{
    {
        // Changing the flag under the mutex keeps the thread from missing the notice between its
        // check and its wait. The lock is released before the join, since the thread needs it to
        // finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    savedSoft_ = limit.rlim_cur;
    savedHard_ = limit.rlim_max;
    // By default this signal kills the process at the first write past the limit; ignored, it lets
    // the write fail with an error the code under test can handle.
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered. The hard one stays, so the destructor can raise the soft
    // limit again without privileges.
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit()
{
    // The limit goes back before the handler, so no write in between can meet the low limit with
    // the deadly default in place.
    const rlimit limit { savedSoft_, savedHard_ };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, savedHandler_);
}

AvailableMemory::AvailableMemory(std::size_t bytes)
{
    pixelmemory::SetAvailableForTesting(bytes);
}
// As with MemoryCeiling, this sets 0 and not the earlier value, so these objects should not be
// nested.
AvailableMemory::~AvailableMemory()
{
    pixelmemory::SetAvailableForTesting(0);
}
