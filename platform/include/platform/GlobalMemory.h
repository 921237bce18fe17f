#pragma once

#include "platform/Bitmap.h"
#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>

// Global memory blocks, shared by every module of the process (the program and
// the manager library it loads hand blocks to each other by handle).
//
// A handle is a 32-bit value above 32 that is never handed out again while
// the process lives (until the values wrap), so a freed or made-up handle is
// recognised and fails safely: 0, null or false, never a crash. Every block is
// zero-filled and stays at one address for its whole life, so a pointer from
// GlobalLock is stable while the block is locked. Any thread may call these.
// Blocks come from pixelmemory (Bitmap.h), whose ceiling applies to them.

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// 0 when the block cannot be had. A block of 0 bytes has a handle but no
// memory: GlobalLock gives null for it.
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
// Adds one to the lock count and returns the block's address; null for a bad
// handle or an empty block.
void* GlobalLock(HGLOBAL block);
// Takes one from the lock count; true while the block stays locked, false
// once it is unlocked, when it was not locked, or for a bad handle.
BOOL GlobalUnlock(HGLOBAL block);
// 0 when the block was freed, the handle itself when it was not a live block.
// A locked block is freed all the same; its addresses are then invalid.
HGLOBAL GlobalFree(HGLOBAL block);
// The size asked for at allocation; 0 for a bad handle.
std::size_t GlobalSize(HGLOBAL block);
// The block's lock count; 0 for a bad handle.
UINT GlobalLockCount(HGLOBAL block);
// The memory of a block that nobody has locked, of at least `atLeast` bytes,
// taken out of the table for the caller to keep: the handle is then gone as
// if freed. Null, with the block left as it was, for a bad handle, a locked
// or smaller block.
pixelmemory::Block GlobalTakeMemory(HGLOBAL block, std::size_t atLeast);
// A block of `size` bytes whose memory was made elsewhere (a mapped file) and
// holds what it was given, owned by the block from now on; 0 for no memory.
HGLOBAL GlobalAdopt(pixelmemory::Block memory, std::size_t size);
// How many blocks are alive in the process, to find blocks nobody freed.
std::size_t GlobalBlockCount();

// A block locked for as long as the guard lives (or until Unlock). Data() is
// null when the lock failed; Size() is the block's size while it is locked.
class LockedBlock {
public:
    explicit LockedBlock(HGLOBAL block);
    ~LockedBlock();
    LockedBlock(const LockedBlock&) = delete;
    LockedBlock& operator=(const LockedBlock&) = delete;

    void* Data() const { return data_; }
    std::uint8_t* Bytes() const { return static_cast<std::uint8_t*>(data_); }
    std::size_t Size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }
    void Unlock();

private:
    HGLOBAL block_;
    void* data_;
    std::size_t size_;
};

// A block freed when the guard goes, unless handed on with Release.
class OwnedBlock {
public:
    OwnedBlock() = default;
    // Allocates a movable, zero-filled block; Get() is 0 when that failed.
    explicit OwnedBlock(std::size_t bytes);
    // Takes over a block allocated elsewhere (0: none).
    static OwnedBlock Adopt(HGLOBAL block)
    {
        OwnedBlock owned;
        owned.block_ = block;
        return owned;
    }
    ~OwnedBlock();
    OwnedBlock(OwnedBlock&& other) noexcept
        : block_(other.block_)
    {
        other.block_ = 0;
    }
    OwnedBlock& operator=(OwnedBlock&& other) noexcept;
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;

    HGLOBAL Get() const { return block_; }
    explicit operator bool() const { return block_ != 0; }
    // Gives the block up to a new owner.
    HGLOBAL Release()
    {
        const HGLOBAL block = block_;
        block_ = 0;
        return block;
    }

private:
    HGLOBAL block_ = 0;
};
