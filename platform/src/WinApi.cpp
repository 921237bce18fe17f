#include "platform/WinApi.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <mutex>
#include <unordered_map>

namespace {
const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class MessageEvent : public QEvent {
public:
    MessageEvent(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
        : QEvent(kMessageEvent)
        , window_(window)
        , message_(message)
        , wParam_(wParam)
        , lParam_(lParam)
    {
    }
    HWND window_;
    UINT message_;
    WPARAM wParam_;
    LPARAM lParam_;
};

// Receives posted messages on the window's thread and hands them on.
class MessageReceiver : public QObject {
public:
    MessageReceiver() = default;
    bool event(QEvent* e) override
    {
        if (e->type() != kMessageEvent)
            return QObject::event(e);
        auto* m = static_cast<MessageEvent*>(e);
        SendMessage(m->window_, m->message_, m->wParam_, m->lParam_);
        return true;
    }
};

struct WindowEntry {
    QPointer<QObject> owner;
    MessageReceiver* receiver = nullptr;
    WNDPROC procedure;
};

std::mutex tableLock;
std::unordered_map<HWND, WindowEntry> windows;
HWND nextHandle = 0x00010010;
} // namespace

HWND CreateWindowHandle(QObject* owner, WNDPROC procedure)
{
    auto* receiver = new MessageReceiver();
    HWND handle = 0;
    {
        std::lock_guard lock(tableLock);
        handle = nextHandle;
        nextHandle += 4;
        windows[handle] = WindowEntry { owner, receiver, std::move(procedure) };
    }
    // A window whose object goes away without asking loses its handle then.
    if (owner)
        QObject::connect(owner, &QObject::destroyed, [handle] { DestroyWindowHandle(handle); });
    return handle;
}

void DestroyWindowHandle(HWND window)
{
    MessageReceiver* receiver = nullptr;
    {
        std::lock_guard lock(tableLock);
        auto it = windows.find(window);
        if (it == windows.end())
            return;
        receiver = it->second.receiver;
        windows.erase(it);
    }
    // Queued messages for a window that is gone are dropped with the receiver.
    delete receiver;
}

bool IsWindow(HWND window)
{
    std::lock_guard lock(tableLock);
    auto it = windows.find(window);
    return it != windows.end() && it->second.owner;
}

QObject* WindowObject(HWND window)
{
    std::lock_guard lock(tableLock);
    auto it = windows.find(window);
    return it == windows.end() ? nullptr : it->second.owner.data();
}

WNDPROC GetWindowLong(HWND window, int index)
{
    if (index != GWL_WNDPROC)
        return nullptr;
    std::lock_guard lock(tableLock);
    auto it = windows.find(window);
    return it == windows.end() ? nullptr : it->second.procedure;
}

WNDPROC SetWindowLong(HWND window, int index, WNDPROC procedure)
{
    if (index != GWL_WNDPROC)
        return nullptr;
    std::lock_guard lock(tableLock);
    auto it = windows.find(window);
    if (it == windows.end())
        return nullptr;
    std::swap(it->second.procedure, procedure);
    return procedure;
}

LRESULT CallWindowProc(const WNDPROC& procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!procedure || !*procedure)
        return 0;
    const WNDPROC keepAlive = procedure;
    return (*keepAlive)(window, message, wParam, lParam);
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const WNDPROC current = GetWindowLong(window, GWL_WNDPROC);
    return CallWindowProc(current, window, message, wParam, lParam);
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard lock(tableLock);
    auto it = windows.find(window);
    if (it == windows.end())
        return 0;
    QCoreApplication::postEvent(it->second.receiver, new MessageEvent(window, message, wParam, lParam));
    return 1;
}
