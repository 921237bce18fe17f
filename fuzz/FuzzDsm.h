#pragma once

// A data source manager that answers from the fuzzer's input, built as its
// own "libtwain_32.so" and loaded by the scanner component as any manager is.
// The fuzz target loads the same file and keeps it loaded, so both see one
// State.
//
// The input is read as a tape, front to back, by the target and by the
// manager in the order in which things happen; past its end every read gives
// 0, which answers success and does nothing else. Every call of DSM_Entry
// reads:
//   1. the return code: a byte b, the code b & 0x0F, or when b & 0x80 the
//      16-bit value that follows;
//   2. what the source does inside the call (Nested below);
//   3. the answer written into the call's data, by the call's data type.

#include "platform/Modules.h"
#include "platform/WinTypes.h"
#include "twain/TwainTypes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace fuzzdsm {

class Tape {
public:
    void Load(const std::uint8_t* data, std::size_t size)
    {
        data_ = data;
        size_ = size;
        pos_ = 0;
    }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t U16()
    {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }
    std::uint32_t U32()
    {
        const std::uint32_t low = U16();
        return low | (static_cast<std::uint32_t>(U16()) << 16);
    }
    void Fill(void* target, std::size_t size)
    {
        auto* bytes = static_cast<std::uint8_t*>(target);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = Byte();
    }
    bool Done() const { return pos_ >= size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
};

// Nested, one byte: bit 0 sends one message to the parent window from inside
// the call (a source pumping messages while its dialog is up), bit 1 posts
// one; each message is then read as a 16-bit number, a wParam byte and an
// lParam byte.
enum Nested : std::uint8_t { nestSend = 1, nestPost = 2 };

// DAT_CAPABILITY, one byte, taken modulo 6.
enum CapabilityAnswer : std::uint8_t {
    capLeave = 0, // data untouched
    capNewContainer = 1, // size selector byte, ConType (16-bit), the block's first bytes
    capMadeUpHandle = 2, // hContainer := 32-bit value
    capEarlierHandle = 3, // hContainer := a handle given out before (index byte), freed or not
    capFreeCallers = 4, // the caller's container is freed by the manager
    capLockCallers = 5, // the caller's container is left locked
};
// Sizes of a new container by selector (modulo the count); the last reads a
// 16-bit size.
inline constexpr std::size_t kContainerSizes[] = { 6, 0, 1, 5, 7, 8, 16, 64, 4096, 0xFFFF };
constexpr std::size_t kContainerBytesFromTape = 16;

// DAT_EVENT, one byte m: TWMessage by m % 6 from the list below (the last
// reads a 16-bit value); when m & 0x80, the message record's number, wParam
// and lParam are replaced as for Nested.
inline constexpr TW_UINT16 kEventMessages[]
    = { MSG_NULL, MSG_XFERREADY, MSG_CLOSEDSREQ, MSG_CLOSEDSOK, 0x0104 /* MSG_DEVICEEVENT */, 0 };

// DAT_IDENTITY and DAT_PARENT, one byte of flags.
enum IdentityAnswer : std::uint8_t {
    idSetId = 1, // the identity's Id := 32-bit value
    idUnterminated = 2, // every text field filled to its end, no terminating zero
    idWholeRecord = 4, // the whole record from the tape
    idParentHandle = 8, // DAT_PARENT: the caller's window handle := 32-bit value
};

// Transfers. DAT_PENDINGXFERS / MSG_ENDXFER, one byte c: Count := c % 4, or
// when c & 0x80 the 16-bit value that follows.
//
// A DIB (DAT_IMAGENATIVEXFER, and the file of DAT_IMAGEFILEXFER) is built
// from the tape: header kind byte (40, 12 or 108 bytes, or a 32-bit biSize),
// width and height (byte b: b % 64, or when b & 0x80 a 32-bit value), bit
// count byte (from kBitCounts; the last reads 16 bits), colour count byte
// (0, b, 256, 65536 + 16, or 32 bits), block size byte (from DibSize), then
// up to kDibBytesFromTape bytes of colour table and rows; the rest of the
// block is a fixed pattern.
inline constexpr std::uint16_t kBitCounts[] = { 24, 8, 1, 4, 16, 32, 0, 0 };
enum DibSize : std::uint8_t {
    dibExact = 0, // header, colour table and padded rows (at most kMaxDibBytes)
    dibHeaderOnly = 1,
    dibShort = 2, // half of exact
    dibOneLess = 3,
    dibTiny = 4, // 8 bytes
    dibEmpty = 5, // 0 bytes
    dibRaw = 6, // a 16-bit size
};
// Small, so that a batch of thousands of images stays within the fuzzer's memory.
constexpr std::size_t kMaxDibBytes = 64u << 10;
constexpr std::size_t kDibBytesFromTape = 64;

// DAT_IMAGENATIVEXFER / MSG_GET, one byte % 4: leave the handle, a new DIB,
// a made-up 32-bit handle, a handle given out before (index byte).
// DAT_SETUPFILEXFER / MSG_GET, one byte % 4: leave the name, a file in the
// scratch folder, a file in a folder that does not exist, 256 name bytes
// without a terminating zero (the scratch folder, then 'a's). The source
// writes only inside the scratch folder; every name it gives lies there.
// DAT_IMAGEFILEXFER / MSG_GET, one byte % 3: leave the file as it is, write
// a bitmap file (bfSize byte: 0, exact, exact + 1000, 10, or 32 bits; then a
// DIB), write the first tape bytes only.
// DAT_IMAGEINFO / MSG_GET: flags byte (bit 0: resolutions from 2 x 32 bits),
// width and height as for a DIB, bit count byte (kBitCounts), pixel type
// byte (b % 4, or when b & 0x80 16 bits).
// DAT_SETUPMEMXFER / MSG_GET: Preferred by byte from kPreferred (the last
// reads 32 bits).
inline constexpr std::uint32_t kPreferred[] = { 64, 1024, 1, 0, 4096, 0 };
// DAT_PALETTE8 / MSG_GET: NumColors by byte from kPaletteSizes (the last
// reads 16 bits), then the first 16 bytes of the colours.
inline constexpr std::uint16_t kPaletteSizes[] = { 16, 2, 256, 257, 0, 0 };
// DAT_IMAGEMEMXFER / MSG_GET: how much is written at Memory.TheMem (byte:
// Length, half, none, one byte, or a 16-bit count, never more than Length),
// then what BytesWritten says (byte: the truth, Length + 1, 0, or 32 bits).

struct State {
    Tape tape;
    // Where the source may write files; the target's working folder.
    std::string scratch;
    // The name of the last DAT_SETUPFILEXFER / MSG_SET.
    std::string fileName;
    HWND parent = 0; // as given with MSG_OPENDSM
    int depth = 0;
    unsigned calls = 0;
    unsigned posts = 0;
    // Every block the manager made; the target frees what is left after
    // each input, so the fuzzer's memory does not grow.
    std::vector<HGLOBAL> handedOut;

    void Reset(const std::uint8_t* data, std::size_t size)
    {
        tape.Load(data, size);
        parent = 0;
        depth = 0;
        calls = 0;
        posts = 0;
        fileName.clear();
        handedOut.clear();
    }
};

// Limits that keep every input finite. Past kMaxCalls calls in one input
// the manager refuses everything and does nothing else, as a source that has
// given up would; a component that then still loops has no bound of its own.
constexpr int kMaxDepth = 4;
constexpr unsigned kMaxPosts = 32;
constexpr unsigned kMaxCalls = 4000;

} // namespace fuzzdsm

extern "C" fuzzdsm::State* FuzzDsm();

namespace fuzzdsm {

// For the targets: points the component at `folder`, where it finds this
// manager as "TWAIN_32.DLL", and loads the same file here for good, so that
// both see one State. Stops the run when the file cannot be loaded.
inline State* LoadFromFolder(const char* folder)
{
    SetDllDirectory(folder);
    const std::string path = std::string(folder) + "/libtwain_32.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = library ? dlsym(library, "FuzzDsm") : nullptr;
    if (!entry) {
        std::fprintf(stderr, "fuzz manager not loaded: %s\n", dlerror());
        std::abort();
    }
    return reinterpret_cast<State* (*)()>(entry)();
}

} // namespace fuzzdsm
