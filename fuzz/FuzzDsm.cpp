/*
 * Answers each call of DSM_Entry with values taken from the fuzzer's tape, so one input decides
 * the return code, the nested window messages and the data handed back. DSM_Entry reads the code,
 * then runs the nested messages, then passes the call's data to the helper for its data type. The
 * helpers share one State, which holds the tape, the limits, the parent window, the file name and
 * the blocks given out. Because reads come strictly in order, adding, dropping or moving one
 * shifts the meaning of all bytes after it, and stored inputs then do something else.
 */
#include "FuzzDsm.h"

#include "platform/GlobalMemory.h"
#include "platform/WinApi.h"
#include "platform/WinMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzdsm {
namespace {

// The single instance in this library. FuzzDsm hands out its address, so a target can load the
// tape here before the component makes its calls.
State state;
// PICMERGE_FUZZ_VERBOSE=1 traces every call, to see what one input does.
const bool verbose = std::getenv("PICMERGE_FUZZ_VERBOSE") != nullptr;

// Takes four bytes from the tape: two for the message, one for wParam and one for lParam. They are
// read before the limits are looked at, so a message that is held back uses up as much of the tape
// as one that goes out.
void SendOrPost(State& s, bool send)
{
    const UINT message = s.tape.U16();
    const WPARAM wParam = s.tape.Byte();
    const LPARAM lParam = s.tape.Byte();
    if (send) {
        // DSM_Entry has already counted the current call, so the outermost one runs at depth 1.
        // With kMaxDepth at 4, calls at depths 1 to 3 may send and one at depth 4 may not, which
        // ends the recursion when the window's handler calls the manager again.
        if (s.depth < kMaxDepth)
            SendMessage(s.parent, message, wParam, lParam);
    } else if (s.posts < kMaxPosts) {
        // Counted per input, not per call, and only Reset sets it back; a handler that answers
        // each posted message with another call thus cannot keep the queue filled for ever.
        ++s.posts;
        PostMessage(s.parent, message, wParam, lParam);
    }
}

void Unterminated(TW_IDENTITY& identity)
{
    std::memset(identity.Version.Info, 'I', sizeof(identity.Version.Info));
    std::memset(identity.Manufacturer, 'M', sizeof(identity.Manufacturer));
    std::memset(identity.ProductFamily, 'F', sizeof(identity.ProductFamily));
    std::memset(identity.ProductName, 'N', sizeof(identity.ProductName));
}

// The flags are applied in a fixed order, each over the one before: the whole record first, then
// the Id, then the text fields. With the record written last, it would wipe out the other two.
void AnswerIdentity(State& s, TW_IDENTITY* identity, std::uint8_t flags)
{
    if (!identity)
        return;
    if (flags & idWholeRecord)
        s.tape.Fill(identity, sizeof(*identity));
    if (flags & idSetId)
        identity->Id = s.tape.U32();
    if (flags & idUnterminated)
        Unterminated(*identity);
}

void AnswerCapability(State& s, TW_CAPABILITY* capability)
{
    if (!capability)
        return;
    switch (s.tape.Byte() % 6) {
    case capLeave:
        break;
    case capNewContainer: {
        // The last entry of the list is only a marker for a size from the tape. A selector byte of
        // 13 gives 13 % 10 = 3, a block of 5 bytes; 19 gives 9, and the next two bytes are the
        // size.
        const std::size_t choices = std::size(kContainerSizes);
        const std::size_t pick = s.tape.Byte() % choices;
        const std::size_t size = pick == choices - 1 ? s.tape.U16() : kContainerSizes[pick];
        capability->ConType = s.tape.U16();
        // GHND asks for a movable, zeroed block, so what lies past the first 16 bytes from the
        // tape reads as zero.
        const HGLOBAL block = GlobalAlloc(GHND, size);
        if (block) {
            // Recorded even if the caller frees the block later, so capEarlierHandle can give out
            // a stale handle as well as a live one.
            s.handedOut.push_back(block);
            if (auto* bytes = static_cast<std::uint8_t*>(GlobalLock(block))) {
                s.tape.Fill(bytes, std::min(size, kContainerBytesFromTape));
                GlobalUnlock(block);
            }
        }
        // Stored after a failed allocation too; the caller then gets a zero handle along with the
        // new ConType.
        capability->hContainer = block;
        break;
    }
    case capMadeUpHandle:
        capability->hContainer = s.tape.U32();
        break;
    case capEarlierHandle: {
        // The index is read even when no block has been given out, so the length of this answer on
        // the tape does not depend on earlier calls.
        const std::uint8_t index = s.tape.Byte();
        if (!s.handedOut.empty())
            capability->hContainer = s.handedOut[index % s.handedOut.size()];
        break;
    }
    // hContainer keeps its value, so the caller is left with the handle of a block that has been
    // freed.
    case capFreeCallers:
        GlobalFree(capability->hContainer);
        break;
    case capLockCallers:
        GlobalLock(capability->hContainer);
        break;
    }
}

void AnswerEvent(State& s, TW_EVENT* event)
{
    if (!event)
        return;
    // One byte makes two separate choices. For example, 0x81 is 129, and 129 % 6 = 3 picks
    // MSG_CLOSEDSOK, while its top bit also replaces the message record. The 16-bit TWMessage, if
    // picked, comes before the record's values on the tape.
    const std::uint8_t m = s.tape.Byte();
    const std::size_t pick = m % std::size(kEventMessages);
    event->TWMessage = pick == std::size(kEventMessages) - 1 ? s.tape.U16() : kEventMessages[pick];
    if ((m & 0x80) && event->pEvent) {
        auto* msg = static_cast<MSG*>(event->pEvent);
        msg->message = s.tape.U16();
        msg->wParam = s.tape.Byte();
        msg->lParam = s.tape.Byte();
    }
}

// ---- Transfers ---------------------------------------------------------------

void PutU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    // A value that does not fit whole is left out, which lets MakeDib write all header fields
    // without a check of its own, even into a block of 0 or 8 bytes.
    if (at + 2 <= out.size()) {
        out[at] = static_cast<std::uint8_t>(v);
        out[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
}

// The halves are checked one by one, so a block that ends between them gets the low half only.
void PutU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    PutU16(out, at, v & 0xFFFF);
    PutU16(out, at + 2, v >> 16);
}

std::uint32_t Dimension(Tape& tape)
{
    // 70 gives 70 % 64 = 6, a small image; 0x80 and above take the next four bytes, so huge sizes
    // stay within reach.
    const std::uint8_t b = tape.Byte();
    return (b & 0x80) ? tape.U32() : b % 64;
}

std::uint16_t BitCount(Tape& tape)
{
    // Of the two zeros that end the list, the first is a real bit count of 0 and the second only
    // marks the 16-bit read.
    const std::size_t pick = tape.Byte() % std::size(kBitCounts);
    return pick == std::size(kBitCounts) - 1 ? tape.U16() : kBitCounts[pick];
}

// A packed DIB as a source would hand it over, honest or not.
std::vector<std::uint8_t> MakeDib(Tape& tape)
{
    static constexpr std::uint32_t kHeaderSizes[] = { 40, 12, 108 };
    const std::uint8_t kind = tape.Byte() % 4;
    const std::uint32_t headerSize = kind < 3 ? kHeaderSizes[kind] : tape.U32();
    const std::uint32_t width = Dimension(tape);
    const std::uint32_t height = Dimension(tape);
    const std::uint16_t bits = BitCount(tape);
    std::uint32_t colours = 0;
    switch (tape.Byte() % 5) {
    case 0:
        colours = 0;
        break;
    case 1:
        colours = tape.Byte();
        break;
    case 2:
        colours = 256;
        break;
    case 3:
        // Kept in 16 bits, this count would read as 16, so it tells apart readers that use the
        // full 32-bit field from those that cut it.
        colours = 65536 + 16;
        break;
    default:
        colours = tape.U32();
        break;
    }
    // What an honest source would need, in 64 bits so nothing wraps.
    const std::uint64_t table = 4ull * (colours ? colours : (bits <= 8 ? (1ull << bits) : 0));
    // Rows are padded to whole 32-bit units: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 =
    // 8 units, so 32 bytes for 30 bytes of pixels.
    const std::uint64_t row = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    // The header's share is capped at 4096 because its size may be any 32-bit number. A 40-byte
    // header with 10 x 2 pixels of 24 bits and no colours gives 40 + 0 + 64 = 104 bytes; dibShort
    // then makes 52 of it.
    const std::uint64_t exact = std::min<std::uint64_t>(
        std::min<std::uint64_t>(headerSize, 4096) + table + row * height, kMaxDibBytes);
    std::size_t size = 0;
    switch (tape.Byte() % 7) {
    case dibExact:
        size = exact;
        break;
    case dibHeaderOnly:
        size = std::min<std::uint32_t>(headerSize, 4096);
        break;
    case dibShort:
        size = exact / 2;
        break;
    case dibOneLess:
        size = exact ? exact - 1 : 0;
        break;
    case dibTiny:
        size = 8;
        break;
    case dibEmpty:
        size = 0;
        break;
    default:
        size = tape.U16();
        break;
    }
    std::vector<std::uint8_t> dib(size);
    // The factor 7 is odd, so 256 bytes in a row all differ (3, 10, 17 and so on) before the
    // pattern repeats.
    for (std::size_t i = 0; i < size; ++i)
        dib[i] = static_cast<std::uint8_t>(i * 7 + 3);
    PutU32(dib, 0, headerSize);
    // The 12-byte header has 16-bit dimensions, so a width of 70000 is stored as 4464, while the
    // block's size was worked out from the full width.
    if (headerSize == 12) {
        PutU16(dib, 4, width);
        PutU16(dib, 6, height);
        PutU16(dib, 8, 1);
        PutU16(dib, 10, bits);
    } else {
        PutU32(dib, 4, width);
        PutU32(dib, 8, height);
        PutU16(dib, 12, 1);
        PutU16(dib, 14, bits);
        PutU32(dib, 16, 0);
        PutU32(dib, 20, static_cast<std::uint32_t>(row * height));
        PutU32(dib, 24, 2835);
        PutU32(dib, 28, 2835);
        PutU32(dib, 32, colours);
        PutU32(dib, 36, 0);
    }
    // The tape goes on after the fields set above. With a header size of 108 or a made-up one it
    // still starts at byte 40, so it also fills the rest of a longer header. The limit to size
    // keeps the start inside a shorter block and makes the length below come out as 0, not
    // negative.
    const std::size_t from = std::min<std::size_t>(headerSize == 12 ? 12 : 40, size);
    tape.Fill(dib.data() + from, std::min(kDibBytesFromTape, size - from));
    return dib;
}

// Copies the bytes into a new global block and returns its handle, or 0 when there is no memory.
// The handle also goes into handedOut, through which the target frees what is left.
HGLOBAL BlockOf(State& s, const std::vector<std::uint8_t>& bytes)
{
    const HGLOBAL block = GlobalAlloc(GHND, bytes.size());
    if (!block)
        return 0;
    s.handedOut.push_back(block);
    if (auto* p = static_cast<std::uint8_t*>(GlobalLock(block))) {
        std::memcpy(p, bytes.data(), bytes.size());
        GlobalUnlock(block);
    }
    return block;
}

void AnswerPending(State& s, TW_PENDINGXFERS* pending)
{
    // 7 gives a count of 3, and 0x80 or above takes a 16-bit count. An exhausted tape gives 0, no
    // images left, so a transfer loop that heeds the count comes to an end.
    const std::uint8_t c = s.tape.Byte();
    if (pending)
        pending->Count = (c & 0x80) ? s.tape.U16() : c % 4;
}

void AnswerNative(State& s, TW_HANDLE* handle)
{
    const std::uint8_t what = s.tape.Byte() % 4;
    if (!handle)
        return;
    switch (what) {
    case 1:
        *handle = BlockOf(s, MakeDib(s.tape));
        break;
    case 2:
        *handle = s.tape.U32();
        break;
    case 3: {
        const std::uint8_t index = s.tape.Byte();
        if (!s.handedOut.empty())
            *handle = s.handedOut[index % s.handedOut.size()];
        break;
    }
    default:
        break;
    }
}

// Names the source may write to: inside the scratch folder only.
bool MayWrite(const State& s, const std::string& name)
{
    // The slash belongs to the prefix: with the scratch folder /tmp/x, the name /tmp/xy/a is
    // refused. Two dots are refused anywhere, even inside a plain name such as a..bmp.
    return !s.scratch.empty() && name.find("..") == std::string::npos && name.rfind(s.scratch + "/", 0) == 0;
}

void AnswerFileQuery(State& s, TW_SETUPFILEXFER* setup)
{
    const std::uint8_t what = s.tape.Byte() % 4;
    // Without a scratch folder no name is given: the component would create it.
    if (!setup || s.scratch.empty())
        return;
    std::string name;
    switch (what) {
    case 1:
        name = s.scratch + "/scan.bmp";
        break;
    case 2:
        name = s.scratch + "/no-such-folder/scan.bmp";
        break;
    case 3: {
        // In the scratch folder, but without a terminating zero.
        std::memset(setup->FileName, 'a', sizeof(setup->FileName));
        // Laid over the start of the filled field, so the name still begins inside the scratch
        // folder. The case returns at once because the code after the switch would clear the field
        // and end the name with a zero.
        const std::string folder = s.scratch + "/";
        std::memcpy(setup->FileName, folder.data(), std::min(folder.size(), sizeof(setup->FileName)));
        return;
    }
    default:
        return;
    }
    std::memset(setup->FileName, 0, sizeof(setup->FileName));
    // One byte less than the field is copied at most, so the last zero from the memset stays as
    // terminator.
    std::memcpy(setup->FileName, name.data(), std::min(name.size(), sizeof(setup->FileName) - 1));
    setup->Format = 2;
}

void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    // A file that cannot be opened is passed over silently; the call's return code comes from the
    // tape and does not tell of it.
    if (FILE* file = std::fopen(name.c_str(), "wb")) {
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}

// Writes to the name kept from the last DAT_SETUPFILEXFER / MSG_SET, not to one in this call's
// data. That name comes from the component, hence the check by MayWrite before anything is
// written.
void AnswerFileTransfer(State& s)
{
    const std::uint8_t what = s.tape.Byte() % 3;
    if (what == 0 || !MayWrite(s, s.fileName))
        return;
    std::vector<std::uint8_t> bytes;
    if (what == 2) {
        bytes.resize(s.tape.Byte());
        s.tape.Fill(bytes.data(), bytes.size());
    } else {
        const std::uint8_t sizeKind = s.tape.Byte() % 5;
        // Read before the DIB although it is used after it; the tape order is size byte, raw size,
        // DIB.
        const std::uint32_t raw = sizeKind == 4 ? s.tape.U32() : 0;
        const std::vector<std::uint8_t> dib = MakeDib(s.tape);
        bytes.assign(14, 0);
        bytes[0] = 'B';
        bytes[1] = 'M';
        const std::uint32_t exact = static_cast<std::uint32_t>(dib.size() + 14);
        static const std::uint32_t kSizes[] = { 0, exact, exact + 1000, 10 };
        PutU32(bytes, 2, sizeKind == 4 ? raw : kSizes[sizeKind]);
        // The offset of the pixels, 14 bytes of file header plus 40 of DIB header. It stays 54
        // when the DIB has a colour table or another header size, so it may disagree with the
        // contents.
        PutU32(bytes, 10, 54);
        bytes.insert(bytes.end(), dib.begin(), dib.end());
    }
    WriteFile(s.fileName, bytes);
}

void AnswerImageInfo(State& s, TW_IMAGEINFO* info)
{
    const std::uint8_t flags = s.tape.Byte();
    if (!info)
        return;
    if (flags & 1) {
        const std::uint32_t x = s.tape.U32();
        const std::uint32_t y = s.tape.U32();
        // Copied as raw bits over the fixed-point fields, so any pattern can occur, negative and
        // zero resolutions included.
        std::memcpy(&info->XResolution, &x, sizeof(x));
        std::memcpy(&info->YResolution, &y, sizeof(y));
    } else {
        info->XResolution = { 300, 0 };
        info->YResolution = { 300, 0 };
    }
    info->ImageWidth = static_cast<TW_INT32>(Dimension(s.tape));
    info->ImageLength = static_cast<TW_INT32>(Dimension(s.tape));
    info->BitsPerPixel = static_cast<TW_INT16>(BitCount(s.tape));
    const std::uint8_t type = s.tape.Byte();
    info->PixelType = static_cast<TW_INT16>((type & 0x80) ? s.tape.U16() : type % 4);
    info->SamplesPerPixel = info->PixelType == 2 ? 3 : 1;
}

void AnswerSetupMem(State& s, TW_SETUPMEMXFER* setup)
{
    // Both the selector and the raw value are read before the null check, so the tape moves on the
    // same way without a record to fill.
    const std::size_t pick = s.tape.Byte() % std::size(kPreferred);
    const std::uint32_t preferred = pick == std::size(kPreferred) - 1 ? s.tape.U32() : kPreferred[pick];
    if (!setup)
        return;
    setup->MinBufSize = preferred;
    setup->MaxBufSize = preferred;
    setup->Preferred = preferred;
}

void AnswerPalette(State& s, TW_PALETTE8* palette)
{
    const std::size_t pick = s.tape.Byte() % std::size(kPaletteSizes);
    // NumColors may exceed the 256 entries of the table, as with 257 or a 16-bit value; the loop
    // below still fills exactly 256.
    const std::uint16_t count = pick == std::size(kPaletteSizes) - 1 ? s.tape.U16() : kPaletteSizes[pick];
    if (!palette)
        return;
    palette->NumColors = count;
    palette->PaletteType = 0;
    for (int i = 0; i < 256; ++i)
        palette->Colors[i] = { static_cast<TW_UINT8>(i), static_cast<TW_UINT8>(i),
            static_cast<TW_UINT8>(255 - i), static_cast<TW_UINT8>(i * 3) };
    // Sixteen bytes cover the first four entries; the others keep the computed colours.
    s.tape.Fill(palette->Colors, 16);
}

void AnswerStrip(State& s, TW_IMAGEMEMXFER* strip)
{
    // How much is written and how much is claimed are chosen apart. With a Length of 100, an
    // amount of 1 writes 50 bytes, and a claim of 1 reports 101.
    const std::uint8_t amount = s.tape.Byte() % 5;
    const std::uint16_t rawAmount = amount == 4 ? s.tape.U16() : 0;
    const std::uint8_t claim = s.tape.Byte() % 4;
    const std::uint32_t rawClaim = claim == 3 ? s.tape.U32() : 0;
    if (!strip)
        return;
    const std::uint32_t length = strip->Memory.Length;
    std::uint32_t n = 0;
    switch (amount) {
    case 0:
        n = length;
        break;
    case 1:
        n = length / 2;
        break;
    case 2:
        n = 0;
        break;
    case 3:
        n = std::min<std::uint32_t>(1, length);
        break;
    default:
        n = std::min<std::uint32_t>(rawAmount, length);
        break;
    }
    // An honest writer: never more than the buffer the application gave.
    if (n && strip->Memory.TheMem)
        std::memset(strip->Memory.TheMem, 0x5A, n);
    strip->BytesWritten = claim == 0 ? n : claim == 1 ? length + 1 : claim == 2 ? 0 : rawClaim;
    strip->Rows = 1;
    // Columns and BytesPerRow follow the bytes really written, so they can contradict
    // BytesWritten.
    strip->Columns = n;
    strip->BytesPerRow = n;
}

} // namespace
} // namespace fuzzdsm

// C linkage keeps the name plain, which the dlsym lookup in LoadFromFolder depends on. The pointer
// refers to a static object, so the caller must not free it.
extern "C" fuzzdsm::State* FuzzDsm()
{
    return &fuzzdsm::state;
}

extern "C" __attribute__((visibility("default"))) TW_UINT16 DSM_Entry(
    pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    using namespace fuzzdsm;
    (void)dest;
    State& s = state;
    // Leaves before the depth is raised and before the tape is read, so a refused call changes
    // nothing but the counter.
    if (++s.calls > kMaxCalls)
        return TWRC_FAILURE;
    ++s.depth;

    // 0x05 returns 5, and bits 4 to 6 are ignored. The code does not steer the rest: data is
    // filled in under a failure code as well.
    const std::uint8_t b = s.tape.Byte();
    const TW_UINT16 code = (b & 0x80) ? s.tape.U16() : static_cast<TW_UINT16>(b & 0x0F);

    // Stored before the nested messages, so one sent from inside the opening call already has its
    // window.
    if (dat == DAT_PARENT && msg == MSG_OPENDSM && data)
        s.parent = *static_cast<HWND*>(data);

    if (verbose)
        std::fprintf(stderr, "%*sDSM_Entry dg %u dat 0x%04x msg 0x%04x -> %u\n", 2 * (s.depth - 1), "",
            static_cast<unsigned>(dg), dat, msg, code);

    // With both bits set the send comes first. If its handler calls DSM_Entry again, that inner
    // call takes its bytes now, and the outer answer is made from what follows them.
    const std::uint8_t nested = s.tape.Byte();
    if (nested & nestSend)
        SendOrPost(s, true);
    if (nested & nestPost)
        SendOrPost(s, false);

    switch (dat) {
    case DAT_PARENT: {
        const std::uint8_t flags = s.tape.Byte();
        // For this data type the identity is in origin, and data points to the window handle. The
        // mask drops idWholeRecord, so the record as a whole is not overwritten here.
        AnswerIdentity(s, origin, flags & (idSetId | idUnterminated));
        if ((flags & idParentHandle) && data)
            *static_cast<HWND*>(data) = s.tape.U32();
        break;
    }
    case DAT_IDENTITY:
        AnswerIdentity(s, static_cast<TW_IDENTITY*>(data), s.tape.Byte());
        break;
    case DAT_CAPABILITY:
        AnswerCapability(s, static_cast<TW_CAPABILITY*>(data));
        break;
    case DAT_EVENT:
        AnswerEvent(s, static_cast<TW_EVENT*>(data));
        break;
    case DAT_PENDINGXFERS:
        AnswerPending(s, static_cast<TW_PENDINGXFERS*>(data));
        break;
    case DAT_IMAGENATIVEXFER:
        AnswerNative(s, static_cast<TW_HANDLE*>(data));
        break;
    case DAT_SETUPFILEXFER:
        if (msg == MSG_SET && data) {
            const auto* setup = static_cast<const TW_SETUPFILEXFER*>(data);
            // strnlen stops at the end of the field, since the name may come without a terminating
            // zero, as AnswerFileQuery itself can supply it.
            s.fileName.assign(setup->FileName, strnlen(setup->FileName, sizeof(setup->FileName)));
        } else {
            AnswerFileQuery(s, static_cast<TW_SETUPFILEXFER*>(data));
        }
        break;
    case DAT_IMAGEFILEXFER:
        AnswerFileTransfer(s);
        break;
    case DAT_IMAGEINFO:
        AnswerImageInfo(s, static_cast<TW_IMAGEINFO*>(data));
        break;
    case DAT_SETUPMEMXFER:
        AnswerSetupMem(s, static_cast<TW_SETUPMEMXFER*>(data));
        break;
    case DAT_PALETTE8:
        AnswerPalette(s, static_cast<TW_PALETTE8*>(data));
        break;
    case DAT_IMAGEMEMXFER:
        AnswerStrip(s, static_cast<TW_IMAGEMEMXFER*>(data));
        break;
    default:
        break;
    }

    if (verbose && dat == DAT_EVENT && data)
        std::fprintf(stderr, "%*s  TWMessage 0x%04x\n", 2 * (s.depth - 1), "",
            static_cast<TW_EVENT*>(data)->TWMessage);
    // Pairs with the increment at the top. The cases leave by break, not by return, because a
    // skipped decrement would use up the depth limit for the rest of the input.
    --s.depth;
    return code;
}
