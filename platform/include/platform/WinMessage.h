#pragma once

#include "platform/WinTypes.h"

// The records in which window messages travel.

struct POINT {
    std::int32_t x;
    std::int32_t y;
};

// A message as a message loop hands it on (to a TWAIN source, for one).
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::uint32_t time;
    POINT pt;
};
static_assert(sizeof(MSG) == 28);

// A message as an object's window procedure receives it; the procedure
// answers by setting Result.
struct TMessage {
    UINT Msg;
    WPARAM WParam;
    LPARAM LParam;
    LRESULT Result;
};
static_assert(sizeof(TMessage) == 16);
