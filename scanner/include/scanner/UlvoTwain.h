#pragma once

#include "platform/Component.h"
#include "platform/GlobalMemory.h"
#include "platform/WinApi.h"
#include "platform/WinMessage.h"
#include "twain/TwainTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TBitmap;

// How many colour-table entries a locked DIB header announces: its
// biClrUsed (low 16 bits) when not 0, else 2, 16 or 256 for 1, 4 or 8 bits
// (bcBitCount for a 12-byte core header), else 0.
TW_UINT16 DibColorCount(const void* header);
// The palette of a DIB with a 40-byte header: its colour table, or a colour
// cube for a 24-bit one without table; 0 when there is none.
HPALETTE CreateDibPalette(const void* header);
// Turns the rows a memory transfer wrote top row first (red first) into the
// bottom-up rows (blue first for TWPT_RGB) of a DIB; unlocked block.
void FlipDibRows(HGLOBAL dib, TW_UINT16 PixelType);
double Fix32ToFloat(TW_FIX32 value);

enum TtransferType : std::uint8_t {
    doNativeTransfer = 0,
    doFileTransfer = 1,
    doMemTransfer = 2,
};

// Sender is always the component that raises the event.
using TOnCapture = std::function<void(TComponent* Sender, TBitmap* bmp)>;
using TOnTwMessage = std::function<void(TComponent* Sender, const std::string& Msg)>;
using TOnFileNameNeeded = std::function<void(TComponent* Sender, std::string& FileName)>;

// Scans pictures through a TWAIN 1.x data source manager ("TWAIN_32.DLL",
// loaded anew for every session) on behalf of the window that owns it.
//
// While a source is open the owner window's procedure is replaced, so that
// every message of the window is offered to the source first. Every failure
// is reported once through OnErrorMessage; the component raises no exceptions
// after construction.
class TUlvoTwain : public TComponent {
public:
    // The owner must be a windowed control: none raises Exception, another
    // kind EInvalidCast.
    explicit TUlvoTwain(TComponent* AOwner);
    ~TUlvoTwain() override;

    // Opens the manager and the default source, negotiates, and enables the
    // source; does nothing while a session is open.
    void Acquire(bool ShowUI);
    // Disables and closes the source and closes the manager, as far as open.
    void CloseSession();
    // Whether a session is open (from Acquire until it is closed).
    bool SessionOpen() const { return DSMOpen; }
    // Asks an enabled source to end the batch it is scanning and hand over
    // the pages finished so far (MSG_STOPFEEDER); true when it is doing so:
    // the pages then arrive through OnCaptrue and the session closes.
    bool StopBatch();

protected:
    TW_IDENTITY AppIdentity;
    TW_IDENTITY SourceIdentity;
    TW_USERINTERFACE UserInterface;
    HWND ParentHandle;
    bool DSMOpen;
    bool DSOpen;
    bool DSEnabled;

public:
    TtransferType TransferType;

protected:
    HMODULE DSMLibrary;
    DSMENTRYPROC DSMEntry;
    WNDPROC SavedWndProc;
    WNDPROC WndProcThunk;
    bool Hooked;

public:
    bool AutoFeed;
    TOnTwMessage OnErrorMessage;
    TOnCapture OnCaptrue;
    TOnFileNameNeeded OnFileNameNeeded;

protected:
    TW_UINT16 OpenDSM();
    TW_UINT16 CloseDSM();
    TW_UINT16 OpenDS();
    TW_UINT16 CloseDS();
    TW_UINT16 EnableDS(bool ShowUI);
    TW_UINT16 DisableDS();
    void ReportError(const std::string& Msg, bool CloseFirst);

    TW_UINT16 SetTransferMechanism();
    TW_UINT16 SetAutoFeed();

    void HookParentWindow();
    void UnhookParentWindow();
    void ParentWindowProc(TMessage& Message);
    bool ProcessSourceMessage(TMessage& Message, HWND Window);
    void TransferImages();

    // Converts the DIB (0: no image) into a bitmap, raises OnCaptrue with it
    // and frees the block, on every path.
    void FireCapture(HGLOBAL dib);
    void DoNativeTransfer();
    void DoFileTransfer();
    void DoMemTransfer();

    // No real stack of pages comes near this many images in one batch; a
    // source that keeps announcing more is given up after it.
    static constexpr int kMaxImagesPerBatch = 10000;

private:
    struct CapabilityTexts;
    struct ThunkTarget;

    // The one way to the manager: every call of the component passes here.
    TW_UINT16 CallDSM(
        pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 SwitchOnCapability(TW_UINT16 cap, const CapabilityTexts& texts);
    void ReleaseLibrary();
    // A bitmap of the display's format from the DIB in `block`, locked in
    // `locked`; 0 when the header, colour table or rows do not fit or make no
    // image. A 24-bit bottom-up DIB on a true-colour display becomes the
    // bitmap's own pixels (`taken`: the block is gone, `locked` unlocked).
    HBITMAP ConvertDib(HGLOBAL block, LockedBlock& locked, bool& taken);
    // How a failed MSG_ENDXFER is reported: its triplet written without
    // blanks, or with blanks around the slashes.
    enum class EndXferText : std::uint8_t { compact, spaced };
    // MSG_ENDXFER with the pending record; a failure is reported in `text`'s
    // form (without closing the session). False when it failed and left
    // Count as it was: the record then tells nothing of what is pending.
    bool EndTransfer(TW_PENDINGXFERS& pending, EndXferText text);
    // Whether a transfer loop goes on after pass number `passes` (from 1),
    // whose EndTransfer gave `ended`: images pending, the source still open,
    // a Count to go by, and the bound not reached. A batch cut off by a stale
    // Count or at the bound closes the session.
    bool MoreImages(const TW_PENDINGXFERS& pending, int passes, bool ended);
    // Reads the working file of a file transfer into a DIB block (0: none).
    static HGLOBAL ReadDibFile(const char* name);

    // The thunk reaches the component through this; cleared when unhooked,
    // so a copy of the thunk kept elsewhere never reaches a component gone.
    std::shared_ptr<ThunkTarget> thunkTarget_;
    // The manager's code may still be running below us (a source that
    // pumps messages inside a call); its library is released only when the
    // outermost call has returned.
    int callDepth_ = 0;
    std::vector<HMODULE> pendingRelease_;
    // Counts the manager's openings, so that a close knows its own session.
    unsigned sessionNumber_ = 0;
};
