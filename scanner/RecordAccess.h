#pragma once

// Reading and writing the records that the component shares with the manager
// and the DIBs it hands on; for the component's own files, not its callers.

#include "platform/WinTypes.h"
#include "twain/TwainTypes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace records {

// A value `offset` bytes into a record that need not be aligned for it.
template <class T> T ReadAt(const void* base, std::size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(base) + offset, sizeof(T));
    return value;
}

// Reads the Item of a one-value container; false when there is no block big
// enough to be one.
bool ReadItem(HGLOBAL container, TW_UINT32& item);
// Writes a one-value container; false when there is no block big enough.
bool WriteOneValue(HGLOBAL container, TW_UINT16 itemType, TW_UINT32 item);

} // namespace records
