/*
 * Stacks pictures one below another, centred on white, and encodes the stack as one JPEG without
 * building the joined picture in memory. MeasureJoin places the pictures, and SplitByHeight groups
 * them so that each group stays within a height limit. EncodeJoined then pulls bands of rows from
 * a row source such as BitmapRows, strictly from top to bottom, and hands compressed blocks to an
 * output callback. EncodeJoinedToMemory takes the same path with a callback that gathers the
 * blocks in one growing buffer.
 */
#include "imaging/Join.h"

#include "JpegEncoding.h"
#include "JpegErrorManager.h"
#include "imaging/JpegImage.h"

#include "platform/DibRows.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// One iMCU row of the encoder (two 8-row blocks, chroma halved): the rows it
// takes in one go.
constexpr int kBandRows = kJoinBandRows;
constexpr std::size_t kOutputBlock = 256u << 10;

JpegErrorManager* ErrorsOf(jpeg_compress_struct* cinfo)
{
    return JpegErrorManager::Of(reinterpret_cast<j_common_ptr>(cinfo));
}

struct CompressGuard {
    jpeg_compress_struct* cinfo;
    ~CompressGuard() { jpeg_destroy_compress(cinfo); }
};

// Hands the encoder's output on in blocks. An output that refuses them stops
// the encoder through its error exit; the reason is kept in `failure`.
struct BlockDestination : jpeg_destination_mgr {
    unsigned char* buffer;
    std::size_t capacity;
    const JpegOutput* output;
    // An errno value, 0 as long as no block was refused; it lets EncodeJoined tell a failed output
    // from libjpeg's own errors.
    int failure;

    static BlockDestination* Of(j_compress_ptr cinfo) { return static_cast<BlockDestination*>(cinfo->dest); }
    static void Init(j_compress_ptr cinfo)
    {
        BlockDestination* d = Of(cinfo);
        d->next_output_byte = d->buffer;
        d->free_in_buffer = d->capacity;
    }
    static void Hand(j_compress_ptr cinfo, std::size_t size)
    {
        BlockDestination* d = Of(cinfo);
        bool taken = false;
        // Cleared so that a leftover errno is not taken for the reason; a refusal that sets none
        // is recorded as EIO.
        errno = 0;
        // An exception must not unwind through libjpeg's C frames, so it becomes a refusal here;
        // the jump is made only after the handler has ended.
        try {
            taken = (*d->output)(d->buffer, size);
        } catch (...) {
            errno = ENOMEM;
        }
        if (!taken) {
            d->failure = errno ? errno : EIO;
            cinfo->err->msg_code = JERR_FILE_WRITE;
            (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
        }
        d->next_output_byte = d->buffer;
        d->free_in_buffer = d->capacity;
    }
    static boolean Empty(j_compress_ptr cinfo)
    {
        // libjpeg calls this with the buffer full and its counters possibly out of date, so the
        // whole capacity goes out.
        Hand(cinfo, Of(cinfo)->capacity);
        return TRUE;
    }
    // Sends what is left in the last block: 600,000 bytes leave as two blocks of 262,144 and one
    // of 75,712.
    static void Term(j_compress_ptr cinfo)
    {
        BlockDestination* d = Of(cinfo);
        const std::size_t used = d->capacity - d->free_in_buffer;
        if (used > 0)
            Hand(cinfo, used);
    }
};

struct JoinJob {
    int width;
    int height;
    JoinedRows* rows;
    const std::atomic<bool>* cancel;
    bool cancelled;
};

// `Next` may raise: it is our code, called from here, and no libjpeg frame
// lies between.
bool EncodeJoinedFrame(jpeg_compress_struct* cinfo, BlockDestination* dest, JoinJob* job)
{
    if (setjmp(ErrorsOf(cinfo)->jump))
        return false;
    jpeg_create_compress(cinfo);
    cinfo->dest = dest;
    SetBgrEncoding(cinfo, job->width, job->height, TJPEGSettings {}.CompressionQuality);
    jpeg_start_compress(cinfo, TRUE);
    JSAMPROW band[kBandRows];
    while (cinfo->next_scanline < cinfo->image_height) {
        // Looked at once per band. Leaving without finishing the codec is fine because the
        // caller's guard destroys it, but blocks already handed out stay with the output.
        if (job->cancel && job->cancel->load(std::memory_order_relaxed)) {
            job->cancelled = true;
            return true;
        }
        // The last band may be short: with 16-row bands, 100 rows go as six full bands and one of
        // 4.
        const int count
            = static_cast<int>(std::min<JDIMENSION>(kBandRows, cinfo->image_height - cinfo->next_scanline));
        job->rows->Next(cinfo->next_scanline, count, band);
        jpeg_write_scanlines(cinfo, band, static_cast<JDIMENSION>(count));
    }
    jpeg_finish_compress(cinfo);
    return true;
}

struct FreeBytes {
    void operator()(unsigned char* p) const { std::free(p); }
};

} // namespace

// The widest picture sets the width and the heights add up, in 64 bits so that the sum cannot wrap
// an int. Sizes 100x50 and 60x30 give 100x80, with left 0 and 20 and top 0 and 50.
JoinLayout MeasureJoin(const std::vector<JoinSize>& sizes)
{
    JoinLayout layout;
    for (const JoinSize& s : sizes) {
        layout.width = std::max<std::int64_t>(layout.width, s.width);
        layout.height += s.height;
    }
    // A picture without pixels has nothing to join.
    if (layout.width == 0 || layout.height == 0)
        layout.width = layout.height = 0;
    std::int64_t y = 0;
    for (const JoinSize& s : sizes) {
        // An odd remainder puts the extra white column on the right: 39 spare columns split into
        // 19 and 20.
        layout.left.push_back(static_cast<int>((layout.width - s.width) / 2));
        layout.top.push_back(y);
        y += s.height;
    }
    return layout;
}

// Fills groups greedily in the given order and never cuts a picture: with a limit of 100, heights
// 40, 50 and 30 give groups {0, 1} and {2}. A single picture above the limit raises.
std::vector<std::vector<std::size_t>> SplitByHeight(const std::vector<JoinSize>& sizes, int maxHeight)
{
    std::vector<std::vector<std::size_t>> groups;
    std::int64_t used = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const int h = sizes[i].height;
        if (h > maxHeight)
            RaiseJpegError(JERR_IMAGE_TOO_BIG);
        if (groups.empty() || used + h > maxHeight) {
            groups.emplace_back();
            used = 0;
        }
        groups.back().push_back(i);
        used += h;
    }
    return groups;
}

// ---- BitmapRows ----------------------------------------------------------------

struct BitmapRows::State {
    std::vector<TBitmap> pictures;
    JoinLayout layout;
    std::size_t rowBytes = 0;
    std::vector<std::uint8_t> band;
    // Index of the picture the last row came from. It only moves forward, so rows must be asked
    // for from top to bottom.
    std::size_t current = 0;
    // The picture `lookup` was made for; the starting value matches no index, so the first palette
    // picture builds its own.
    std::size_t lookupFor = static_cast<std::size_t>(-1);
    DibLookup lookup {};
};

BitmapRows::BitmapRows(std::vector<TBitmap> pictures, const JoinLayout& layout)
    : state_(std::make_unique<State>())
{
    state_->pictures = std::move(pictures);
    state_->layout = layout;
    state_->rowBytes = static_cast<std::size_t>(layout.width) * 3;
    state_->band.resize(state_->rowBytes * kBandRows);
}

BitmapRows::~BitmapRows() = default;

// Points each of `rows` either into a picture or into `band`. The next call overwrites `band`, so
// the caller must use the rows before asking again.
void BitmapRows::Next(std::int64_t first, int count, std::uint8_t** rows)
{
    State& s = *state_;
    if (count > kBandRows) {
        s.band.resize(s.rowBytes * static_cast<std::size_t>(count));
    }
    const int width = static_cast<int>(s.layout.width);
    for (int i = 0; i < count; ++i) {
        const std::int64_t y = first + i;
        // A loop rather than a single step, so that pictures of height 0 are passed over too. With
        // tops 0 and 50, row 50 already belongs to the second picture.
        while (s.current < s.pictures.size() && s.layout.top[s.current] + s.pictures[s.current].Height() <= y)
            ++s.current;
        std::uint8_t* made = s.band.data() + static_cast<std::size_t>(i) * s.rowBytes;
        if (s.current >= s.pictures.size()) {
            std::memset(made, 0xFF, s.rowBytes);
            rows[i] = made;
            continue;
        }
        const TBitmap& picture = s.pictures[s.current];
        const int row = static_cast<int>(y - s.layout.top[s.current]);
        // The rows as kept: a grey page joins without its 24-bit rows made.
        const std::uint8_t* source = picture.StoredLine(row);
        const int bits = picture.StoredBitsPerPixel();
        if (bits == 24 && picture.Width() == width) {
            // libjpeg only reads its input rows.
            rows[i] = const_cast<std::uint8_t*>(source);
            continue;
        }
        if (bits != 24 && s.lookupFor != s.current) {
            s.lookup = MakeDibLookup(picture.StoredPalette().data(), picture.StoredPalette().size(), bits);
            s.lookupFor = s.current;
        }
        // Offsets in bytes: a 60-pixel picture in a 100-pixel join gets 60 white bytes, 180 of
        // picture and 60 white again.
        const std::size_t left = static_cast<std::size_t>(s.layout.left[s.current]) * 3;
        const std::size_t inside = static_cast<std::size_t>(picture.Width()) * 3;
        std::memset(made, 0xFF, left);
        UnpackDibRow(source, picture.Width(), bits, s.lookup, made + left);
        std::memset(made + left + inside, 0xFF, s.rowBytes - left - inside);
        rows[i] = made;
    }
}

// ---- Encoding ----------------------------------------------------------------

int EncodeJoined(
    const JoinLayout& layout, JoinedRows& rows, const JpegOutput& output, const std::atomic<bool>* cancel)
{
    // Nothing to join counts as success, and `output` is not called.
    if (layout.width == 0 || layout.height == 0)
        return 0;
    // Has to come before the sizes are narrowed to int below.
    TJPEGImage::CheckEncodable(layout.width, layout.height);

    std::unique_ptr<unsigned char, FreeBytes> buffer(static_cast<unsigned char*>(std::malloc(kOutputBlock)));
    if (!buffer)
        throw EOutOfResources();
    BlockDestination dest {};
    dest.init_destination = &BlockDestination::Init;
    dest.empty_output_buffer = &BlockDestination::Empty;
    dest.term_destination = &BlockDestination::Term;
    dest.buffer = buffer.get();
    dest.capacity = kOutputBlock;
    dest.output = &output;
    dest.failure = 0;

    JoinJob job {};
    job.width = static_cast<int>(layout.width);
    job.height = static_cast<int>(layout.height);
    job.rows = &rows;
    job.cancel = cancel;

    JpegErrorManager errors;
    jpeg_compress_struct cinfo {};
    cinfo.err = &errors;
    CompressGuard guard { &cinfo };
    if (!EncodeJoinedFrame(&cinfo, &dest, &job)) {
        // A refused block is returned as its errno value, while an error of libjpeg's own is
        // thrown.
        if (dest.failure != 0)
            return dest.failure;
        throw EJPEGCodec(errors.code, errors.text);
    }
    return job.cancelled ? ECANCELED : 0;
}

EncodedStream EncodeJoinedToMemory(
    const JoinLayout& layout, JoinedRows& rows, const std::atomic<bool>* cancel)
{
    struct Growing {
        unsigned char* data = nullptr;
        std::size_t size = 0;
        std::size_t capacity = 0;
        ~Growing() { std::free(data); }
    } out;
    const JpegOutput append = [&out](const std::uint8_t* data, std::size_t size) {
        if (out.size + size > out.capacity) {
            // Doubling keeps the copying low: blocks of 262,144 bytes make the capacity 262,144,
            // then 524,288, then 1,048,576.
            const std::size_t grown = std::max(out.capacity * 2, out.size + size);
            auto* more = static_cast<unsigned char*>(std::realloc(out.data, grown));
            if (!more) {
                errno = ENOMEM;
                return false;
            }
            out.data = more;
            out.capacity = grown;
        }
        std::memcpy(out.data + out.size, data, size);
        out.size += size;
        return true;
    };
    const int failure = EncodeJoined(layout, rows, append, cancel);
    if (failure == ENOMEM)
        throw EOutOfResources();
    EncodedStream stream;
    // A cancelled join returns an empty stream, not an exception.
    if (failure != 0)
        return stream;
    if (void* fitted = std::realloc(out.data, out.size ? out.size : 1))
        out.data = static_cast<unsigned char*>(fitted);
    // Ownership leaves `out` before its destructor runs, so the bytes are not freed twice; the
    // unique_ptr still frees them if making the shared_ptr throws.
    std::unique_ptr<std::uint8_t, FreeBytes> bytes(std::exchange(out.data, nullptr));
    stream.data = std::shared_ptr<std::uint8_t>(std::move(bytes));
    stream.size = out.size;
    return stream;
}
