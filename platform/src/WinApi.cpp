#include "platform/WinApi.h"

#include "platform/Application.h"
#include "platform/HandleTable.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>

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
        // An error in a posted message's handling ends that handling and is
        // shown like any handler's; it never unwinds through the event loop.
        try {
            SendMessage(m->window_, m->message_, m->wParam_, m->lParam_);
        } catch (...) {
            if (Application)
                Application->HandleException(std::current_exception());
        }
        return true;
    }
};

struct WindowEntry {
    QPointer<QObject> owner;
    MessageReceiver* receiver = nullptr;
    WNDPROC procedure;
};

HandleTable<WindowEntry>& Windows()
{
    static HandleTable<WindowEntry>& table = HandleTable<WindowEntry>::Make(0x00010010);
    return table;
}
} // namespace

HWND CreateWindowHandle(QObject* owner, WNDPROC procedure)
{
    auto* receiver = new MessageReceiver();
    const HWND handle = Windows().Add(WindowEntry { owner, receiver, std::move(procedure) });
    // A window whose object goes away without asking loses its handle then.
    if (owner)
        QObject::connect(owner, &QObject::destroyed, [handle] { DestroyWindowHandle(handle); });
    return handle;
}

void DestroyWindowHandle(HWND window)
{
    const auto entry = Windows().Take(window);
    // Queued messages for a window that is gone are dropped with the receiver.
    if (entry)
        delete entry->receiver;
}

bool IsWindow(HWND window)
{
    return Windows().With(window, false, [](WindowEntry& w) { return !w.owner.isNull(); });
}

QObject* WindowObject(HWND window)
{
    return Windows().With(
        window, static_cast<QObject*>(nullptr), [](WindowEntry& w) { return w.owner.data(); });
}

WNDPROC GetWindowLong(HWND window, int index)
{
    if (index != GWL_WNDPROC)
        return nullptr;
    return Windows().With(window, WNDPROC(), [](WindowEntry& w) { return w.procedure; });
}

WNDPROC SetWindowLong(HWND window, int index, WNDPROC procedure)
{
    if (index != GWL_WNDPROC)
        return nullptr;
    const bool alive = Windows().With(window, false, [&procedure](WindowEntry& w) {
        std::swap(w.procedure, procedure);
        return true;
    });
    return alive ? procedure : nullptr;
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
    // Posted under the table's lock, so the receiver cannot go meanwhile.
    return Windows().With(window, BOOL { 0 }, [&](WindowEntry& w) -> BOOL {
        QCoreApplication::postEvent(w.receiver, new MessageEvent(window, message, wParam, lParam));
        return 1;
    });
}
