// Offering the owner window's messages to the source while it is open, and
// starting the transfer the source announces.

#include "scanner/UlvoTwain.h"

#include <memory>

// Puts a thunk in place of the owner window's procedure while a source is open, so that window
// messages pass through the source first. The thunk finds the component through a shared record,
// which also holds the earlier procedure for calls that arrive after unhooking. A message the
// source does not claim goes on to that procedure. When the source announces an image, the whole
// transfer runs inside the handling of that message, and a close request ends the session there.
struct TUlvoTwain::ThunkTarget {
    TUlvoTwain* twain;
    WNDPROC saved;
};

// The old procedure must be saved before the thunk is installed, since both the record and
// ParentWindowProc forward to it.
void TUlvoTwain::HookParentWindow()
{
    SavedWndProc = GetWindowLong(ParentHandle, GWL_WNDPROC);
    thunkTarget_ = std::make_shared<ThunkTarget>(ThunkTarget { this, SavedWndProc });
    // Captures the shared record by value instead of the component, so the record lives as long as
    // a copy of the thunk does.
    WndProcThunk = MakeWindowProc(
        [target = thunkTarget_](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (!target->twain)
                return CallWindowProc(target->saved, window, message, wParam, lParam);
            TMessage record { message, wParam, lParam, 0 };
            target->twain->ParentWindowProc(record);
            return record.Result;
        });
    SetWindowLong(ParentHandle, GWL_WNDPROC, WndProcThunk);
    Hooked = true;
}

void TUlvoTwain::UnhookParentWindow()
{
    // Makes a second call harmless: the destructor calls this again after CloseSession may already
    // have unhooked.
    if (!Hooked)
        return;
    SetWindowLong(ParentHandle, GWL_WNDPROC, SavedWndProc);
    // A call running through the thunk keeps it alive until it returns.
    if (thunkTarget_)
        thunkTarget_->twain = nullptr;
    thunkTarget_.reset();
    WndProcThunk.reset();
    Hooked = false;
}

// SavedWndProc outlasts unhooking, so a message that led to closing the session can still be
// forwarded here.
void TUlvoTwain::ParentWindowProc(TMessage& Message)
{
    if (DSOpen && ProcessSourceMessage(Message, ParentHandle))
        return;
    Message.Result = CallWindowProc(SavedWndProc, ParentHandle, Message.Msg, Message.WParam, Message.LParam);
}

bool TUlvoTwain::ProcessSourceMessage(TMessage& Message, HWND Window)
{
    if (!DSOpen)
        return false;
    MSG msg {};
    TW_EVENT event {};
    msg.hwnd = Window;
    msg.message = Message.Msg;
    msg.wParam = Message.WParam;
    msg.lParam = Message.LParam;
    event.pEvent = &msg;
    // Stays MSG_NULL unless the source has something to announce, so an ordinary message starts no
    // action.
    event.TWMessage = MSG_NULL;
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
    // Copied back because the caller forwards the record, with whatever the call changed in it.
    Message.Msg = msg.message;
    Message.WParam = msg.wParam;
    Message.LParam = msg.lParam;
    Message.Result = rc;
    // Acted on whatever the return code, which just decides whether the message counts as
    // consumed.
    switch (event.TWMessage) {
    case MSG_XFERREADY:
        TransferImages();
        break;
    case MSG_CLOSEDSREQ:
    case MSG_CLOSEDSOK:
        CloseSession();
        break;
    default:
        break;
    }
    return rc == TWRC_DSEVENT;
}

void TUlvoTwain::TransferImages()
{
    switch (TransferType) {
    case doNativeTransfer:
        DoNativeTransfer();
        break;
    case doFileTransfer:
        DoFileTransfer();
        break;
    case doMemTransfer:
        DoMemTransfer();
        break;
    }
}
