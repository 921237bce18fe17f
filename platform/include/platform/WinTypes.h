#pragma once

#include <cstdint>

// Handles and message words are 32-bit values, as on the platform that the
// program's TWAIN peers were written for.
using HWND = std::uint32_t;
using HGLOBAL = std::uint32_t;
using HMODULE = std::uint32_t;
using HDC = std::uint32_t;
using HPALETTE = std::uint32_t;
using HBITMAP = std::uint32_t;
using HGDIOBJ = std::uint32_t;
using UINT = std::uint32_t;
using WPARAM = std::uint32_t;
using LPARAM = std::int32_t;
using LRESULT = std::int32_t;
using BOOL = std::int32_t;
