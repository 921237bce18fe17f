/*
 * Keeps memory blocks behind handles in one process-wide table, with a lock count beside each
 * block. GlobalAlloc and GlobalAdopt add entries, GlobalLock and GlobalUnlock move the count, and
 * GlobalFree or GlobalTakeMemory takes the memory out again. LockedBlock and OwnedBlock tie a lock
 * and a block to a scope. GlobalFree does not look at the count, so a block must outlive the
 * pointers locked from it.
 */
#include "platform/GlobalMemory.h"

#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/HandleTable.h"

#include <utility>

namespace {
struct Block {
    pixelmemory::Block memory;
    std::size_t size = 0;
    UINT locks = 0;
};

HandleTable<Block>& Table()
{
    static HandleTable<Block>& table = HandleTable<Block>::Make(0x00100000);
    return table;
}
} // namespace

HGLOBAL GlobalAlloc(UINT, std::size_t bytes)
{
    // Every block is zero-filled and never moves, whatever the flags ask.
    pixelmemory::Block memory;
    try {
        memory = pixelmemory::Allocate(bytes);
    } catch (const EOutOfResources&) {
        return 0;
    }
    return Table().Add(Block { std::move(memory), bytes, 0 });
}

HGLOBAL GlobalAdopt(pixelmemory::Block memory, std::size_t size)
{
    if (!memory)
        return 0;
    return Table().Add(Block { std::move(memory), size, 0 });
}

void* GlobalLock(HGLOBAL block)
{
    return Table().With(block, static_cast<void*>(nullptr), [](Block& b) -> void* {
        if (!b.memory)
            return nullptr;
        ++b.locks;
        return b.memory.get();
    });
}

// Nonzero means the block is still locked: after two locks the first call gives 1 and the second
// 0. A further call also gives 0 and leaves the count at zero.
BOOL GlobalUnlock(HGLOBAL block)
{
    return Table().With(block, BOOL { 0 }, [](Block& b) -> BOOL {
        if (b.locks == 0)
            return 0;
        return --b.locks != 0;
    });
}

HGLOBAL GlobalFree(HGLOBAL block)
{
    // The memory itself goes when the taken entry does, outside the lock.
    return Table().Take(block) ? 0 : block;
}

pixelmemory::Block GlobalTakeMemory(HGLOBAL block, std::size_t atLeast)
{
    pixelmemory::Block taken;
    Table().Update(block, [&](Block& b) {
        // A refusal changes nothing: the caller gets an empty block and the handle keeps its
        // memory.
        if (b.locks != 0 || !b.memory || b.size < atLeast)
            return false;
        taken = std::move(b.memory);
        return true;
    });
    return taken;
}

std::size_t GlobalSize(HGLOBAL block)
{
    return Table().With(block, std::size_t { 0 }, [](Block& b) { return b.size; });
}

UINT GlobalLockCount(HGLOBAL block)
{
    return Table().With(block, UINT { 0 }, [](Block& b) { return b.locks; });
}

std::size_t GlobalBlockCount()
{
    return Table().Count();
}

LockedBlock::LockedBlock(HGLOBAL block)
    : block_(block)
    , data_(GlobalLock(block))
    , size_(data_ ? GlobalSize(block) : 0)
{
}

LockedBlock::~LockedBlock()
{
    Unlock();
}

void LockedBlock::Unlock()
{
    // Clearing data_ below makes a repeated call do nothing, so the destructor can follow an
    // explicit Unlock without giving back someone else's lock.
    if (data_)
        GlobalUnlock(block_);
    data_ = nullptr;
    size_ = 0;
}

OwnedBlock::OwnedBlock(std::size_t bytes)
    : block_(GlobalAlloc(GHND, bytes))
{
}

OwnedBlock::~OwnedBlock()
{
    if (block_)
        GlobalFree(block_);
}

OwnedBlock& OwnedBlock::operator=(OwnedBlock&& other) noexcept
{
    if (this != &other) {
        if (block_)
            GlobalFree(block_);
        block_ = std::exchange(other.block_, 0);
    }
    return *this;
}
