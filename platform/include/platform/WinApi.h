#pragma once

#include "platform/WinTypes.h"

#include <functional>
#include <memory>

class QObject;

// Window handles and their replaceable window procedures.
//
// A window procedure is shared: the window, whoever saved it with
// GetWindowLong, and a call in progress each hold a reference, so a procedure
// that is replaced (and dropped by its maker) while it runs stays alive until
// it returns.
using WindowProcedure = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;
using WNDPROC = std::shared_ptr<const WindowProcedure>;

inline WNDPROC MakeWindowProc(WindowProcedure procedure)
{
    return std::make_shared<const WindowProcedure>(std::move(procedure));
}

constexpr int GWL_WNDPROC = -4;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_USER = 0x0400;

// Registers `owner` (whose lifetime bounds the handle) as a window with the
// given procedure; returns its handle, never 0.
HWND CreateWindowHandle(QObject* owner, WNDPROC procedure);
void DestroyWindowHandle(HWND window);
bool IsWindow(HWND window);
// The QObject a handle was made for, or null.
QObject* WindowObject(HWND window);

// Only GWL_WNDPROC is known; other indexes give null and change nothing.
WNDPROC GetWindowLong(HWND window, int index);
// Returns the procedure that was replaced, or null on a bad handle or index.
WNDPROC SetWindowLong(HWND window, int index, WNDPROC procedure);
LRESULT CallWindowProc(const WNDPROC& procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Calls the window's current procedure at once, on the calling thread, which
// must be the window's own (the user-interface thread).
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues the message for the window's current procedure; any thread may call
// it. Delivered by the toolkit's event loop. False for a bad handle.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
