// Writes the fuzz targets' seed corpora: small JPEG streams made here with
// libjpeg in the shapes the reader must handle, a few inputs that are not
// JPEG at all, manager tapes for whole scanner sessions and transfers, frame
// descriptions, applications' calls into the manager, and one message of
// each kind between the source and its scanning worker.
//
// Usage: make_seeds FOLDER; writes FOLDER/TARGET for each fuzz target.

#include "DsmEntryTape.h"
#include "FuzzDsm.h"

#include "scanworker/WorkerProtocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <sane/sane.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Replaces whatever an earlier run left under this name. The folder must exist already, because
// opening a stream creates no folders. A failure ends the whole program with exit code 1, so the
// seed builders carry no error handling of their own.
void Write(const fs::path& folder, const std::string& name, const Bytes& bytes)
{
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One test covers both steps: after a failed open the stream is already in a failed state and
    // the write above does nothing.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
        std::exit(1);
    }
}

// ---- JPEG ----------------------------------------------------------------

struct JpegShape {
    // The defaults give a 16 x 16 RGB picture, and a seed changes just the fields it is about.
    // `components` has to agree with `input`: 3 for JCS_RGB, 1 for JCS_GRAYSCALE, 4 for JCS_CMYK;
    // JCS_UNKNOWN takes the number as it is.
    int width = 16;
    int height = 16;
    J_COLOR_SPACE input = JCS_RGB; // what the rows hold
    int components = 3;
    J_COLOR_SPACE stored = JCS_UNKNOWN; // JCS_UNKNOWN: libjpeg's default for the input
    bool progressive = false;
    bool arithmetic = false;
    bool optimize = false;
    // Counted in rows of coding blocks, not pixel lines; 0 writes no restart markers. With 2 x 2
    // sampling such a row is 16 lines high.
    int restartRows = 0;
    // With the other components at 1 x 1 this is 4:2:0, with colour halved in both directions.
    // Setting vSample to 1 gives 4:2:2, and setting both to 1 gives 4:4:4.
    int hSample = 2, vSample = 2; // of the first component
    int quality = 75;
};

// A pattern with many distinct colours, so that quantizing has work to do.
std::uint8_t Sample(int x, int y, int c)
{
    // The mask wraps the sum to a byte: x = 10, y = 0, c = 0 gives 370, stored as 114. The x * y *
    // (c + 1) term grows differently in each channel, so the channels are not just one pattern
    // shifted by a constant: x = 2, y = 3, c = 1 gives 74 + 33 + 85 + 12 = 204.
    return static_cast<std::uint8_t>((x * 37 + y * 11 + c * 85 + x * y * (c + 1)) & 0xFF);
}

// Compresses one picture of the Sample pattern into memory. The set-up calls build on each other:
// defaults depend on the input colour space, the stored colour space resets the component table,
// and sampling factors and the progressive script are laid over that. Moving an override ahead of
// the call that resets it would silently lose it.
Bytes MakeJpeg(const JpegShape& shape)
{
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr errors {};
    // The error manager has to be in place before jpeg_create_compress, which can already report
    // errors. The standard one prints a message and exits the process on a fatal error, which is
    // why no libjpeg call below is checked.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    // A null pointer makes jpeg_mem_dest allocate the buffer itself and enlarge it as needed.
    // Pointer and size are final only after jpeg_finish_compress, so neither may be used earlier.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(shape.width);
    cinfo.image_height = static_cast<JDIMENSION>(shape.height);
    cinfo.input_components = shape.components;
    cinfo.in_color_space = shape.input;
    // Reads in_color_space to choose the stored colour space, tables and sampling, so the input
    // fields above must be filled in first, and anything set before this call that it covers would
    // be overwritten.
    jpeg_set_defaults(&cinfo);
    if (shape.stored != JCS_UNKNOWN)
        jpeg_set_colorspace(&cinfo, shape.stored);
    // TRUE keeps the quantization values within 8 bits, as baseline JPEG demands, even at low
    // quality.
    jpeg_set_quality(&cinfo, shape.quality, TRUE);
    // Set after jpeg_set_colorspace, which rewrites comp_info with its own sampling factors. Only
    // the first component is changed; the others keep what libjpeg chose for the colour space.
    cinfo.comp_info[0].h_samp_factor = shape.hSample;
    cinfo.comp_info[0].v_samp_factor = shape.vSample;
    // The scan script depends on the number of components and the stored colour space, so both
    // must be settled by now.
    if (shape.progressive)
        jpeg_simple_progression(&cinfo);
    cinfo.arith_code = shape.arithmetic ? TRUE : FALSE;
    cinfo.optimize_coding = shape.optimize ? TRUE : FALSE;
    cinfo.restart_in_rows = shape.restartRows;
    // TRUE writes all the tables into the stream, so each seed can be decoded on its own.
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(shape.width * shape.components));
    // The library advances next_scanline with each row written, so it serves as the loop counter.
    // Every row must be delivered, since jpeg_finish_compress treats a short picture as an error.
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < shape.width; ++x)
            for (int c = 0; c < shape.components; ++c)
                row[static_cast<std::size_t>(x * shape.components + c)] = Sample(x, y, c);
        // libjpeg takes an array of row pointers; here it holds one row, whose buffer is filled
        // anew for each line with the components interleaved.
        JSAMPROW rows[] = { row.data() };
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    // Releases the compressor's own memory but not the output buffer, which belongs to the caller;
    // hence the copy and the free that follow.
    jpeg_destroy_compress(&cinfo);
    Bytes bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

void JpegSeeds(const fs::path& folder)
{
    struct Seed {
        const char* name;
        // Edits a default JpegShape in place, so an entry in the table names only what differs
        // from the plain picture.
        std::function<void(JpegShape&)> shape;
    };
    const Seed seeds[] = {
        { "baseline-420", [](JpegShape&) {} },
        { "one-pixel", [](JpegShape& s) { s.width = s.height = 1; } },
        { "one-column", [](JpegShape& s) { s.width = 1, s.height = 13; } },
        { "one-row", [](JpegShape& s) { s.width = 19, s.height = 1; } },
        { "baseline-444-odd", [](JpegShape& s) { s.width = 17, s.height = 5, s.hSample = s.vSample = 1; } },
        { "baseline-422-optimized", [](JpegShape& s) { s.vSample = 1, s.optimize = true; } },
        { "grey",
            [](JpegShape& s) { s.input = JCS_GRAYSCALE, s.components = 1, s.hSample = s.vSample = 1; } },
        { "progressive", [](JpegShape& s) { s.width = 24, s.progressive = true; } },
        { "progressive-grey",
            [](JpegShape& s) {
                s.input = JCS_GRAYSCALE, s.components = 1, s.hSample = s.vSample = 1, s.progressive = true;
            } },
        { "many-colours", [](JpegShape& s) { s.width = 40, s.height = 30, s.quality = 95; } },
        { "stored-rgb", [](JpegShape& s) { s.stored = JCS_RGB, s.hSample = s.vSample = 1; } },
        { "cmyk-adobe",
            [](JpegShape& s) { s.input = JCS_CMYK, s.components = 4, s.width = 8, s.height = 8; } },
        { "ycck",
            [](JpegShape& s) {
                // With `stored` left at its default, CMYK rows are stored as CMYK. Naming JCS_YCCK
                // makes libjpeg convert the first three channels and keep the black one, which
                // gives a reader a different conversion to undo.
                s.input = JCS_CMYK, s.components = 4, s.stored = JCS_YCCK, s.width = 8, s.height = 8;
            } },
        { "two-components",
            [](JpegShape& s) { s.input = JCS_UNKNOWN, s.components = 2, s.hSample = s.vSample = 1; } },
        { "restarts", [](JpegShape& s) { s.width = 32, s.restartRows = 1; } },
        { "arithmetic", [](JpegShape& s) { s.arithmetic = true; } },
        { "arithmetic-progressive", [](JpegShape& s) { s.arithmetic = true, s.progressive = true; } },
    };
    for (const Seed& seed : seeds) {
        // Made afresh for each seed, so no setting carries over to the next one.
        JpegShape shape;
        seed.shape(shape);
        Write(folder, seed.name, MakeJpeg(shape));
    }
    // Cut short behind a sound header: decodes, the rest grey.
    Bytes whole = MakeJpeg(JpegShape { .width = 32, .height = 32 });
    // Multiplied before dividing, so that rounding costs at most one byte: 1000 bytes become 666.
    whole.resize(whole.size() * 2 / 3);
    Write(folder, "truncated", whole);
    Write(folder, "empty", {});
    Write(folder, "start-only", { 0xFF, 0xD8 });
    Write(folder, "not-jpeg", { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0 });
}

// ---- Scanner sessions ----------------------------------------------------

// A tape as the target and the manager read it (FuzzDsm.h).
class TapeWriter {
public:
    // Each method appends its bytes and returns the writer, so a chain reads in the order the tape
    // is consumed. The tape has no separators: one byte too many or too few shifts the meaning of
    // everything behind it.
    TapeWriter& Byte(std::uint8_t b)
    {
        bytes.push_back(b);
        return *this;
    }
    // Low byte first: 0x0400 becomes 00 04.
    TapeWriter& U16(std::uint16_t v) { return Byte(v & 0xFF).Byte(static_cast<std::uint8_t>(v >> 8)); }
    // Low half first, so that 7 becomes 07 00 00 00.
    TapeWriter& U32(std::uint32_t v) { return U16(v & 0xFFFF).U16(static_cast<std::uint16_t>(v >> 16)); }
    // One call's code and nothing done inside it.
    TapeWriter& Call(std::uint8_t code) { return Byte(code).Byte(0); }
    // A call that sends one message to the window from inside.
    TapeWriter& CallSending(std::uint8_t code, std::uint16_t message)
    {
        // After the nesting kind come the message number and one zero byte each for wParam and
        // lParam. What the window's handling of that message consumes must follow directly, ahead
        // of whatever the tape holds for the time after this call returns.
        return Byte(code).Byte(fuzzdsm::nestSend).U16(message).Byte(0).Byte(0);
    }
    TapeWriter& OpenDSM(std::uint8_t code = TWRC_SUCCESS) { return Call(code).Byte(0); }
    // The four bytes after idSetId are the identity the manager hands out, here 7. They are
    // written for a refusal code as well.
    TapeWriter& OpenDS(std::uint8_t code = TWRC_SUCCESS) { return Call(code).Byte(fuzzdsm::idSetId).U32(7); }
    TapeWriter& CloseDS() { return Call(TWRC_SUCCESS).Byte(0); }
    TapeWriter& CloseDSM() { return Call(TWRC_SUCCESS).Byte(0); }
    TapeWriter& CapSet(std::uint8_t code = TWRC_SUCCESS) { return Call(code).Byte(fuzzdsm::capLeave); }
    // MSG_GET answered with a one-value container holding `item`.
    TapeWriter& CapGet(std::uint32_t item)
    {
        // The size byte written below is an index into kContainerSizes, not a size. The check
        // stops the build if entry 0 no longer matches TW_ONEVALUE, whose item type and value are
        // written after it.
        static_assert(fuzzdsm::kContainerSizes[0] == sizeof(TW_ONEVALUE));
        Call(TWRC_SUCCESS).Byte(fuzzdsm::capNewContainer).Byte(0).U16(TWON_ONEVALUE);
        return U16(TWTY_BOOL).U32(item);
    }
    TapeWriter& Event(std::uint8_t code, std::uint8_t pick) { return Call(code).Byte(pick); }
    // A DIB as MakeDib reads it: 40-byte header, small sizes, exact block.
    // colours: 0 for the bit count's own table, else that many entries.
    TapeWriter& Dib(std::uint8_t width, std::uint8_t height, std::uint8_t bitsPick, std::uint8_t colours)
    {
        Byte(0).Byte(width).Byte(height).Byte(bitsPick);
        if (colours)
            Byte(1).Byte(colours);
        else
            Byte(0);
        Byte(fuzzdsm::dibExact);
        const std::size_t bits = fuzzdsm::kBitCounts[bitsPick];
        // Four bytes per entry. Without a count of its own, a picture of up to 8 bits gets the
        // full table, such as 256 entries or 1024 bytes at 8 bits, and a deeper one gets none.
        const std::size_t table = 4 * (colours ? colours : bits <= 8 ? std::size_t { 1 } << bits : 0);
        // Rows are rounded up to whole 32-bit words. At 5 x 3 and 8 bits, a row of 40 bits takes 2
        // words or 8 bytes, so the block is 1024 + 3 * 8 = 1048 bytes.
        const std::size_t exact = table + (width * bits + 31) / 32 * 4 * height;
        // Only the first kDibBytesFromTape bytes of a block come from the tape, and a smaller
        // block is given whole. The number written must equal what MakeDib takes, or the next call
        // would read picture bytes as its return code.
        for (std::size_t i = 0; i < std::min(fuzzdsm::kDibBytesFromTape, exact); ++i)
            Byte(static_cast<std::uint8_t>(i * 29 + 5));
        return *this;
    }
    // `count` is the number of images the source still has: 0 ends the series, and more than 0
    // leads to another transfer.
    TapeWriter& EndXfer(std::uint8_t count) { return Call(TWRC_SUCCESS).Byte(count); }
    // Disable, close the source, close the manager.
    TapeWriter& CloseAll() { return Call(TWRC_SUCCESS).CloseDS().CloseDSM(); }
    // Open, negotiate, enable (no automatic feeding).
    TapeWriter& OpenAll() { return OpenDSM().OpenDS().CapSet().Call(TWRC_SUCCESS); }
    // The target's own message to the window.
    TapeWriter& Message(std::uint16_t message) { return U16(message).Byte(0).Byte(0); }
    Bytes bytes;
};

// Bits of the session target's configuration byte: 16 installs the error handler, 1 sets AutoFeed
// and 64 calls CloseSession before the window is destroyed. The transfer target lays out its byte
// differently, so these must not be used there.
constexpr std::uint8_t kWithHandler = 16;
constexpr std::uint8_t kAutoFeed = 1;
constexpr std::uint8_t kCloseFirst = 64;
// The start of the range Windows leaves to a window's private messages, so these numbers do not
// collide with system messages.
constexpr std::uint16_t kUserMessage = 0x0400;
// Values for the pick byte of TapeWriter::Event; they are not the manager's message numbers
// themselves.
enum : std::uint8_t { evNull = 0, evXferReady = 1, evCloseReq = 2, evCloseOk = 3 };

// Each tape opens with the configuration and rounds bytes the target reads. From there the
// manager's answers and the target's message counts share one stream, in exactly the order in
// which the run asks for them.
void ScannerSeeds(const fs::path& folder)
{
    // A whole session: opened, a message the source ignores, one it claims,
    // images ready (no transfer yet), then a close request.
    TapeWriter whole;
    // A rounds byte of 0 means 1 + 0 % 3 = 1 round.
    whole.Byte(kWithHandler).Byte(0);
    whole.OpenDSM().OpenDS().CapSet().Call(TWRC_SUCCESS);
    // The target takes this after Acquire has returned: 4 % 8 = 4 messages follow.
    whole.Byte(4);
    // The manager's answer stands right behind its message, because it is consumed while that
    // message is still being sent.
    whole.Message(kUserMessage).Event(TWRC_NOTDSEVENT, evNull);
    whole.Message(kUserMessage + 1).Event(TWRC_DSEVENT, evNull);
    whole.Message(kUserMessage + 2).Event(TWRC_DSEVENT, evXferReady);
    whole.Message(kUserMessage + 3).Event(TWRC_DSEVENT, evCloseReq);
    // Answers for disabling, closing the source and closing the manager, which the close request
    // above sets off.
    whole.Call(TWRC_SUCCESS).CloseDS().CloseDSM();
    Write(folder, "whole-session", whole.bytes);

    // Automatic feeding switched on, feeder first off, then on.
    TapeWriter feed;
    feed.Byte(kWithHandler | kAutoFeed | kCloseFirst).Byte(0);
    feed.OpenDSM().OpenDS().CapSet();
    // The first query reports the feeder as off, a set follows, and the second query reports it as
    // on.
    feed.CapGet(0).CapSet().CapGet(1);
    feed.CapGet(1);
    // Enabling succeeds and the 0 is the message count. The close requested by kCloseFirst finds
    // the tape used up, which counts as plain success.
    feed.Call(TWRC_SUCCESS).Byte(0);
    Write(folder, "auto-feed", feed.bytes);

    // The source asks to be closed while it is being enabled.
    TapeWriter nested;
    nested.Byte(kWithHandler).Byte(0);
    nested.OpenDSM().OpenDS().CapSet();
    // This is the enabling call. The event on the next line is read while it is still running, so
    // no separate answer for disabling comes before CloseDS, unlike in the whole session.
    nested.CallSending(TWRC_SUCCESS, kUserMessage);
    nested.Event(TWRC_DSEVENT, evCloseReq).CloseDS().CloseDSM();
    // Read once Acquire has returned: no further messages in this round.
    nested.Byte(0);
    Write(folder, "close-while-enabling", nested.bytes);

    // Refusals at each step.
    const struct {
        const char* name;
        std::function<void(TapeWriter&)> tail;
    } refusals[] = {
        { "refused-opendsm", [](TapeWriter& t) { t.OpenDSM(TWRC_FAILURE); } },
        { "refused-opends", [](TapeWriter& t) { t.OpenDSM().OpenDS(TWRC_FAILURE).CloseDSM(); } },
        { "refused-xfermech", [](TapeWriter& t) { t.OpenDSM().OpenDS().CapSet(TWRC_FAILURE); } },
        { "enable-checkstatus",
            [](TapeWriter& t) {
                t.OpenDSM().OpenDS().CapSet().Call(TWRC_CHECKSTATUS).CloseDS().CloseDSM();
            } },
    };
    for (const auto& refusal : refusals) {
        TapeWriter tape;
        // A rounds byte of 1 gives 1 + 1 % 3 = 2 rounds, so a second Acquire follows the refused
        // one. The tail holds nothing for it, and calls beyond the tape's end succeed.
        tape.Byte(kWithHandler).Byte(1);
        refusal.tail(tape);
        Write(folder, refusal.name, tape.bytes);
    }
    // Nothing at all: every call succeeds and does nothing else.
    Write(folder, "all-success", { kWithHandler | kAutoFeed });
}

// The transfer target's tapes: configuration, rounds, the scan button's
// session, one message that announces images, then each mechanism's calls.
void TransferSeeds(const fs::path& folder)
{
    // Parts of the transfer target's own configuration byte: the mechanism as a number from 0 to
    // 2, with 4 added for a handler that supplies file names.
    constexpr std::uint8_t kNative = 0, kFile = 1, kMemory = 2, kNameHandler = 4;
    // Leaves the tape just where images have been announced, so what a seed appends next is the
    // answer to the first transfer call.
    auto start = [](TapeWriter& t, std::uint8_t config) {
        t.Byte(config).Byte(0).OpenAll();
        t.Byte(1).Message(kUserMessage).Event(TWRC_DSEVENT, evXferReady);
    };
    // Indexes into kBitCounts as Dib expects them, not bit counts.
    enum : std::uint8_t { bits24 = 0, bits8 = 1, bits1 = 2 };
    constexpr std::uint8_t tableDefault = 0;

    TapeWriter one;
    start(one, kNative);
    // The 1 says that a picture follows; a transfer without one has 0 there and no Dib. EndXfer(0)
    // reports nothing left, so the session closes.
    one.Call(TWRC_XFERDONE).Byte(1).Dib(8, 4, bits24, tableDefault).EndXfer(0).CloseAll();
    Write(folder, "native-one", one.bytes);

    TapeWriter three;
    start(three, kNative);
    // The counts run 2, 1, 0 over three transfers. The sizes make rows need padding: 5 bytes grow
    // to 8 here, and 17 bits grow to 4 bytes in the next picture. The cancelled third transfer
    // brings no picture but still has its EndXfer.
    three.Call(TWRC_XFERDONE).Byte(1).Dib(5, 3, bits8, tableDefault).EndXfer(2);
    three.Call(TWRC_XFERDONE).Byte(1).Dib(17, 2, bits1, tableDefault).EndXfer(1);
    three.Call(TWRC_CANCEL).Byte(0).EndXfer(0).CloseAll();
    Write(folder, "native-three", three.bytes);

    TapeWriter file;
    start(file, kFile | kNameHandler);
    file.Call(TWRC_SUCCESS); // the set-up
    // A 24-bit picture needs no colour table, yet this one carries 16 entries: 64 bytes of table
    // and 6 rows of 20 bytes make 184.
    file.Call(TWRC_XFERDONE).Byte(1).Byte(1).Dib(6, 6, bits24, 16).EndXfer(0).CloseAll();
    Write(folder, "file-named", file.bytes);

    TapeWriter sourceNamed;
    start(sourceNamed, kFile);
    sourceNamed.Call(TWRC_SUCCESS).Byte(1); // the source's current name
    sourceNamed.Call(TWRC_SUCCESS);
    sourceNamed.Call(TWRC_XFERDONE).Byte(1).Byte(0).Dib(3, 9, bits8, tableDefault).EndXfer(0).CloseAll();
    Write(folder, "file-source-named", sourceNamed.bytes);

    // Memory: a grey image of 10 x 5 in strips of 64 bytes, then an RGB one.
    auto memoryImage = [](TapeWriter& t, std::uint8_t bitsPick, std::uint8_t pixelType, std::uint8_t count) {
        t.Call(TWRC_SUCCESS).Byte(0).Byte(10).Byte(5).Byte(bitsPick).Byte(pixelType);
        t.Call(TWRC_SUCCESS).Byte(0); // buffer size: 64
        // Spelled out because CapGet fixes the item type to TWTY_BOOL, while this value has
        // another type.
        t.Call(TWRC_SUCCESS)
            .Byte(fuzzdsm::capNewContainer)
            .Byte(0)
            .U16(TWON_ONEVALUE)
            .U16(4)
            .U32(0); // inches
        t.Call(TWRC_SUCCESS).Byte(0);
        t.Call(TWRC_SUCCESS).Byte(0).Byte(0); // a full strip
        // TWRC_XFERDONE in place of TWRC_SUCCESS is what marks a strip as the image's last.
        t.Call(TWRC_XFERDONE).Byte(0).Byte(0); // the last one
        t.EndXfer(count);
    };
    TapeWriter memory;
    start(memory, kMemory);
    // The count of 1 keeps the session going for the RGB image; that one ends with 0, which leads
    // to the close.
    memoryImage(memory, bits8, 1, 1);
    memoryImage(memory, bits24, 2, 0);
    memory.CloseAll();
    Write(folder, "memory-grey-rgb", memory.bytes);
}

// ---- Frame conversion ----------------------------------------------------

// Format, depth, pixels and bytes per line (little endian), then line bytes.
void FrameSeeds(const fs::path& folder)
{
    struct Seed {
        const char* name;
        std::int32_t format, depth, pixels, bytesPerLine;
    };
    // The line lengths cover exact, padded and impossible cases. Three 16-bit RGB pixels need 3 *
    // 3 * 2 = 18 bytes; 9 pixels of 1-bit RGB need 2 bytes per channel, or 6. In "lineart-short",
    // 17 pixels would need 3 bytes but only 2 are declared.
    const Seed seeds[] = {
        { "grey8", SANE_FRAME_GRAY, 8, 13, 13 },
        { "grey8-padded", SANE_FRAME_GRAY, 8, 5, 8 },
        { "grey16", SANE_FRAME_GRAY, 16, 7, 14 },
        { "lineart", SANE_FRAME_GRAY, 1, 13, 2 },
        { "lineart-short", SANE_FRAME_GRAY, 1, 17, 2 },
        { "rgb8", SANE_FRAME_RGB, 8, 6, 18 },
        { "rgb16", SANE_FRAME_RGB, 16, 3, 18 },
        { "rgb1", SANE_FRAME_RGB, 1, 9, 6 },
        { "red8", SANE_FRAME_RED, 8, 5, 5 },
        { "green16", SANE_FRAME_GREEN, 16, 5, 10 },
        { "blue1", SANE_FRAME_BLUE, 1, 11, 2 },
        { "depth4", SANE_FRAME_GRAY, 4, 8, 4 },
        { "unknown-format", 7, 8, 4, 4 },
        { "no-pixels", SANE_FRAME_GRAY, 8, 0, 4 },
        { "negative-line", SANE_FRAME_RGB, 8, 4, -12 },
    };
    for (const Seed& seed : seeds) {
        Bytes bytes;
        for (const std::int32_t value : { seed.format, seed.depth, seed.pixels, seed.bytesPerLine })
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i)));
        // The same 24 bytes for each seed, enough for the longest line declared above, which is
        // 18.
        for (int i = 0; i < 24; ++i)
            bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
        Write(folder, seed.name, bytes);
    }
}

// A dsm_entry tape (DsmEntryTape.h): the device, then the calls.
class EntryWriter {
public:
    struct Device {
        std::uint8_t flags = 0; // bit 0: no device; bits 4-5: frames per page - 1
        std::uint8_t feederPages = 0;
        std::int32_t format = SANE_FRAME_GRAY, depth = 8, pixels = 5, bytesPerLine = 5, lines = 3;
        std::uint8_t statuses = 0;
        // Must be seen together with the picture's size: 2 * 8 = 16 bytes cover the default 3
        // lines of 5 bytes.
        std::uint16_t amount = 2; // 8 bytes each
        std::uint8_t fill = 0x40;
        std::uint8_t resolution = 50;
    };

    explicit EntryWriter(const Device& d)
    {
        // The device takes 27 bytes in this fixed order: two single bytes, five 32-bit numbers,
        // the statuses, a 16-bit amount, fill and resolution. The order of the initializer list
        // below is therefore part of the format.
        tape.Byte(d.flags).Byte(d.feederPages);
        for (const std::int32_t v : { d.format, d.depth, d.pixels, d.bytesPerLine, d.lines })
            tape.U32(static_cast<std::uint32_t>(v));
        tape.Byte(d.statuses).U16(d.amount).Byte(d.fill).Byte(d.resolution);
    }

    // One call with the record's bytes and the "how" byte.
    template <typename T>
    EntryWriter& Call(bool toSource, dsmentry::TripletIndex index, const T& record, std::uint8_t how)
    {
        // Target and triplet index come first, then the record exactly as it lies in memory, so T
        // must be the type the reader expects for that index. Some callers append more bytes after
        // `how`; these still belong to the same call.
        tape.Byte(toSource ? dsmentry::kToSource : dsmentry::kToManager).Byte(index);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
        for (std::size_t i = 0; i < sizeof(T); ++i)
            tape.Byte(bytes[i]);
        tape.Byte(how);
        return *this;
    }
    EntryWriter& OpenDsm() { return Call(false, dsmentry::kOpenDsm, std::uint32_t { 0 }, 1); }
    EntryWriter& OpenDs() { return Call(false, dsmentry::kOpenDs, TW_IDENTITY {}, 2); }
    // A one-value MSG_SET of kCaps[capIndex].
    EntryWriter& Set(std::uint8_t capIndex, TW_UINT16 itemType, TW_UINT32 value)
    {
        // The high four bits hold the index, so capability 2 gives 0x27; an index above 15 would
        // be cut off by the cast. The size byte below announces the container, and its two-byte
        // type and four-byte value follow.
        Call(true, dsmentry::kCapSet, TW_CAPABILITY {}, static_cast<std::uint8_t>(capIndex << 4 | 7));
        tape.Byte(sizeof(TW_ONEVALUE)).U16(itemType).U32(value);
        return *this;
    }
    EntryWriter& Get(std::uint8_t capIndex)
    {
        return Call(true, dsmentry::kCapGet, TW_CAPABILITY {}, static_cast<std::uint8_t>(capIndex << 4 | 1));
    }
    EntryWriter& Enable(bool showUI)
    {
        return Call(true, dsmentry::kEnable, TW_USERINTERFACE { showUI, 0, 0 }, 1);
    }
    EntryWriter& Deliver(std::uint8_t count)
    {
        // The operation sits in the low three bits and the count above them, so at most 31 fits; a
        // larger count would lose its upper bits.
        tape.Byte(static_cast<std::uint8_t>(dsmentry::kDeliver | count << 3));
        return *this;
    }
    EntryWriter& Press(std::uint8_t button)
    {
        tape.Byte(dsmentry::kDialog).Byte(button);
        return *this;
    }
    EntryWriter& Second()
    {
        // The 8 puts a 1 into the bits above the operation. All later calls go to the other
        // application, and no method here switches back.
        tape.Byte(dsmentry::kSwitch | 8);
        return *this;
    }
    EntryWriter& Describe()
    {
        Call(true, dsmentry::kImageInfo, TW_IMAGEINFO {}, 0);
        return Call(true, dsmentry::kPalette, TW_PALETTE8 {}, 0);
    }
    EntryWriter& Native() { return Call(true, dsmentry::kNative, std::uint32_t { 0 }, 0); }
    EntryWriter& EndXfer() { return Call(true, dsmentry::kEndXfer, TW_PENDINGXFERS {}, 0); }
    // A strip into the application's memory, or into a block it names.
    EntryWriter& Strip(std::uint32_t length, bool handle)
    {
        // The "how" value decides where the strip goes: 3 for a block named by handle, 0 for the
        // application's own memory. The length follows it in both cases.
        Call(true, dsmentry::kMemory, TW_IMAGEMEMXFER {}, handle ? 3 : 0);
        tape.U32(length);
        return *this;
    }
    // A file name in the target's scratch folder: `name` from "abcd/".
    EntryWriter& FileName(const std::string& name)
    {
        // The name is sent as its length and one index per character: "ab/c" becomes 4, 0, 1, 4,
        // 2. Only characters of "abcd/" may be used, since find gives no valid index for others.
        Call(true, dsmentry::kFileSet, TW_SETUPFILEXFER {}, 2);
        tape.Byte(static_cast<std::uint8_t>(name.size()));
        for (const char c : name)
            tape.Byte(static_cast<std::uint8_t>(std::string("abcd/").find(c)));
        return *this;
    }
    EntryWriter& File() { return Call(true, dsmentry::kFile, std::uint8_t { 0 }, 0); }

    TapeWriter tape;
};

void EntrySeeds(const fs::path& folder)
{
    using Device = EntryWriter::Device;
    // Indexes into kCaps for Set and Get, not capability numbers.
    enum : std::uint8_t { capXferMech = 2, capFeeder = 3, capAutoFeed = 4 };

    EntryWriter native { Device {} };
    native.OpenDsm().OpenDs().Get(0).Enable(false).Deliver(1).Describe().Native().EndXfer();
    Write(folder, "native-grey", native.tape.bytes);

    Device rgb;
    rgb.format = SANE_FRAME_RGB;
    rgb.pixels = 4;
    rgb.bytesPerLine = 12;
    rgb.lines = 2;
    // 3 * 8 = 24 bytes, exactly two lines of 12.
    rgb.amount = 3;
    rgb.feederPages = 2;
    EntryWriter feeder { rgb };
    feeder.OpenDsm().OpenDs().Set(capXferMech, TWTY_UINT16, TWSX_MEMORY).Set(capFeeder, TWTY_BOOL, 1);
    feeder.Set(capAutoFeed, TWTY_BOOL, 1).Enable(false).Deliver(1).Describe();
    // A 16-byte strip has room for one 12-byte line, so the first page takes two strips. The
    // 32-byte strip holds both lines of the second page at once.
    feeder.Strip(16, false).Strip(16, false).EndXfer().Strip(32, false).EndXfer();
    Write(folder, "feeder-memory-rgb", feeder.tape.bytes);

    Device threePass;
    // Bits 4-5 hold the frames per page less one, so 2 stands for three frames, with red first.
    threePass.flags = 2 << 4;
    threePass.format = SANE_FRAME_RED;
    threePass.pixels = threePass.bytesPerLine = 3;
    threePass.lines = 2;
    threePass.amount = 1;
    EntryWriter file { threePass };
    // Two names are set in turn, one with a folder part and one without; the plain one is the last
    // set before the transfer.
    file.OpenDsm().OpenDs().Set(capXferMech, TWTY_UINT16, TWSX_FILE).FileName("ab/c");
    file.FileName("abc").Enable(false).Deliver(1).Describe().File().EndXfer();
    Write(folder, "three-pass-file", file.tape.bytes);

    Device lineart;
    lineart.depth = 1;
    lineart.pixels = 9;
    // Nine pixels at one bit each need two bytes, so the four lines make 8 bytes.
    lineart.bytesPerLine = 2;
    lineart.lines = 4;
    EntryWriter strips { lineart };
    strips.OpenDsm().OpenDs().Set(capXferMech, TWTY_UINT16, TWSX_MEMORY).Enable(false).Deliver(1);
    strips.Describe().Strip(8, true).Strip(8, true).EndXfer();
    Write(folder, "lineart-handle-strips", strips.tape.bytes);

    // Each of the dialog's first buttons pressed, then the dialog closed.
    for (std::uint8_t button = 0; button < 4; ++button) {
        // A new tape for each button, with the interface shown so that there is a dialog to press
        // it in.
        EntryWriter dialog { Device {} };
        dialog.OpenDsm().OpenDs().Enable(true).Press(button).Deliver(1).Native().EndXfer().Press(99);
        Write(folder, "dialog-button-" + std::to_string(button), dialog.tape.bytes);
    }

    Device unknown;
    // Not one of the frame formats of the SANE standard. The tape asks for no image afterwards.
    unknown.format = 100;
    EntryWriter refused { unknown };
    refused.OpenDsm().OpenDs().Enable(false).Deliver(1);
    Write(folder, "unknown-format", refused.tape.bytes);

    Device none;
    none.flags = 1;
    EntryWriter missing { none };
    missing.OpenDsm().OpenDs().Enable(false).Deliver(1);
    Write(folder, "no-device", missing.tape.bytes);

    Device jam = rgb;
    // The shift binds before the `|`, so the jam status lands above the two lowest bits. The rest
    // is the two-page RGB device from above.
    jam.statuses = 0x40 | SANE_STATUS_JAMMED << 2;
    EntryWriter jammed { jam };
    jammed.OpenDsm().OpenDs().Set(capFeeder, TWTY_BOOL, 1).Enable(false).Deliver(1).Native().EndXfer();
    Write(folder, "jam", jammed.tape.bytes);

    EntryWriter two { Device {} };
    // The first application is still enabled when the second one opens and enables. Delivery and
    // transfer then come from the second.
    two.OpenDsm().OpenDs().Enable(false).Second().OpenDsm().OpenDs().Enable(false).Deliver(1).Native();
    Write(folder, "two-applications", two.tape.bytes);
}

// ---- The scanning worker's wire -------------------------------------------

// One packet each: the kind, then its fields.
void WireSeeds(const fs::path& folder)
{
    namespace wire = dsm::wire;
    const dsm::ScanChoice choice { "test:0", { "Color", 8, dsm::ColourKind::Colour }, 300, "Flatbed",
        dsm::PageSize::A4 };
    dsm::DeviceOptions options;
    options.name = "test:0";
    options.modes = { { "Color", 8, dsm::ColourKind::Colour }, { "Gray", 16, dsm::ColourKind::Grey } };
    // An index into `modes`, whereas currentResolution and currentSource below repeat a value from
    // their lists.
    options.currentMode = 0;
    options.resolutions = { 75, 300 };
    options.currentResolution = 300;
    options.sources = { "Flatbed", "Automatic Document Feeder" };
    options.currentSource = "Flatbed";
    options.areaWidth = 215.9;
    options.areaHeight = 297.0;
    options.pageSizes = { dsm::PageSize::WholeArea, dsm::PageSize::A4 };
    // The messages are encoded by the worker protocol's own functions, so the seeds follow the
    // wire format when it changes. Probe has no fields and consists of its type alone.
    const std::pair<const char*, wire::Writer> seeds[] = {
        { "probe", wire::Writer(wire::Type::Probe) },
        { "open", wire::Encode(wire::OpenRequest { "test:0" }) },
        { "scan", wire::Encode(wire::ScanRequest { 1, false, std::nullopt }) },
        { "scan-chosen", wire::Encode(wire::ScanRequest { 2, true, choice }) },
        { "auth-answer", wire::Encode(wire::AuthReply { true, "user", "secret" }) },
        { "apply", wire::EncodeApply(choice) },
        { "probed",
            wire::Encode(
                dsm::DeviceInfo { true, "test:0", true, "", { { "test:0", "Frontend tester" } }, "" }) },
        { "devices",
            wire::Encode(wire::DevicesReply { "", { { "test:0", "Frontend tester" }, { "test:1", "" } } }) },
        { "options", wire::Encode(wire::OptionsReply { "", options }) },
        { "progress", wire::Encode(wire::ProgressReport { 1, 1, 500, 123456 }) },
        { "page-done", wire::Encode(wire::PageReport { 1, 2, 1275, 1650, 150, 150 }) },
        { "batch-end", wire::Encode(wire::BatchEndReport { 1, "文档进纸器缺纸", false }) },
        { "auth-ask", wire::Encode(wire::AuthQuestion { "net:192.0.2.1:test:0" }) },
    };
    for (const auto& [name, message] : seeds)
        Write(folder, name, message.Bytes());
}

} // namespace

int main(int argc, char** argv)
{
    // Exit code 2 for wrong usage stays distinct from the 1 that Write uses for a failed file.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    // The folder names are those of the fuzz targets. Each folder is created before its seeds are
    // written, along with missing parents; one that exists is kept, and so are files in it that no
    // seed overwrites.
    const fs::path jpeg = root / "jpeg_import";
    const fs::path scanner = root / "scanner_session";
    const fs::path transfer = root / "scanner_transfer";
    fs::create_directories(jpeg);
    fs::create_directories(scanner);
    const fs::path frames = root / "frame_conversion";
    fs::create_directories(transfer);
    fs::create_directories(frames);
    JpegSeeds(jpeg);
    ScannerSeeds(scanner);
    TransferSeeds(transfer);
    FrameSeeds(frames);
    const fs::path entry = root / "dsm_entry";
    fs::create_directories(entry);
    EntrySeeds(entry);
    const fs::path wire = root / "wire_protocol";
    fs::create_directories(wire);
    WireSeeds(wire);
    return 0;
}
