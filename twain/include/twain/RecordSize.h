#pragma once

// How many bytes a triplet's data points at, by its data argument type.

#include "twain/TwainTypes.h"

#include <cstddef>

namespace twain {

// 0 for a type that takes no record or is not known here.
constexpr std::size_t RecordSize(TW_UINT16 dat)
{
    switch (dat) {
    case DAT_PARENT:
        return sizeof(TW_HANDLE); // the window's handle
    case DAT_IDENTITY:
        return sizeof(TW_IDENTITY);
    case DAT_STATUS:
        return sizeof(TW_STATUS);
    case DAT_CAPABILITY:
        return sizeof(TW_CAPABILITY);
    case DAT_EVENT:
        return sizeof(TW_EVENT);
    case DAT_USERINTERFACE:
        return sizeof(TW_USERINTERFACE);
    case DAT_PENDINGXFERS:
        return sizeof(TW_PENDINGXFERS);
    case DAT_SETUPMEMXFER:
        return sizeof(TW_SETUPMEMXFER);
    case DAT_SETUPFILEXFER:
        return sizeof(TW_SETUPFILEXFER);
    case DAT_XFERGROUP:
        return sizeof(TW_UINT32);
    case DAT_IMAGEINFO:
        return sizeof(TW_IMAGEINFO);
    case DAT_IMAGEMEMXFER:
        return sizeof(TW_IMAGEMEMXFER);
    case DAT_IMAGENATIVEXFER:
        return sizeof(TW_HANDLE); // the DIB's handle, given back
    case DAT_PALETTE8:
        return sizeof(TW_PALETTE8);
    default:
        return 0;
    }
}

} // namespace twain
