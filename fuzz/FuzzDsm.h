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

#include "platform/WinTypes.h"
#include "twain/TwainTypes.h"

#include <cstddef>
#include <cstdint>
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

struct State {
    Tape tape;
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
        handedOut.clear();
    }
};

// Limits that keep every input finite.
constexpr int kMaxDepth = 4;
constexpr unsigned kMaxPosts = 32;

} // namespace fuzzdsm

extern "C" fuzzdsm::State* FuzzDsm();
