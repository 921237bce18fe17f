#include "platform/GlobalMemory.h"

#include "platform/Bitmap.h"
#include "platform/Exceptions.h"

#include <mutex>
#include <unordered_map>

namespace {
struct Block {
    pixelmemory::Block memory;
    std::size_t size = 0;
    UINT locks = 0;
};

// Handles at or below 32 mean an error to the callers of the original
// interface, so the values start above them.
constexpr HGLOBAL kFirstHandle = 0x00100000;

std::mutex tableLock;
std::unordered_map<HGLOBAL, Block>& Table()
{
    // Never destroyed: modules may free blocks while the process exits.
    static auto* table = new std::unordered_map<HGLOBAL, Block>();
    return *table;
}
HGLOBAL nextHandle = kFirstHandle;

HGLOBAL NewHandle()
{
    auto& table = Table();
    for (;;) {
        const HGLOBAL handle = nextHandle;
        nextHandle += 4;
        if (nextHandle < kFirstHandle)
            nextHandle = kFirstHandle;
        if (!table.contains(handle))
            return handle;
    }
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
    std::lock_guard lock(tableLock);
    const HGLOBAL handle = NewHandle();
    Table().emplace(handle, Block { std::move(memory), bytes, 0 });
    return handle;
}

void* GlobalLock(HGLOBAL block)
{
    std::lock_guard lock(tableLock);
    auto& table = Table();
    auto it = table.find(block);
    if (it == table.end() || !it->second.memory)
        return nullptr;
    ++it->second.locks;
    return it->second.memory.get();
}

BOOL GlobalUnlock(HGLOBAL block)
{
    std::lock_guard lock(tableLock);
    auto& table = Table();
    auto it = table.find(block);
    if (it == table.end() || it->second.locks == 0)
        return 0;
    return --it->second.locks != 0;
}

HGLOBAL GlobalFree(HGLOBAL block)
{
    pixelmemory::Block memory;
    {
        std::lock_guard lock(tableLock);
        auto& table = Table();
        auto it = table.find(block);
        if (it == table.end())
            return block;
        memory = std::move(it->second.memory);
        table.erase(it);
    }
    // The memory itself goes outside the lock.
    return 0;
}

std::size_t GlobalSize(HGLOBAL block)
{
    std::lock_guard lock(tableLock);
    auto& table = Table();
    auto it = table.find(block);
    return it == table.end() ? 0 : it->second.size;
}

UINT GlobalLockCount(HGLOBAL block)
{
    std::lock_guard lock(tableLock);
    auto& table = Table();
    auto it = table.find(block);
    return it == table.end() ? 0 : it->second.locks;
}

std::size_t GlobalBlockCount()
{
    std::lock_guard lock(tableLock);
    return Table().size();
}
