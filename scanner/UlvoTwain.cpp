#include "UlvoTwain.h"

#include "platform/Exceptions.h"
#include "platform/GlobalMemory.h"
#include "platform/Modules.h"

#include <cstring>

namespace {
constexpr const char* kLoadFailed = "Error in Open, LoadLibrary, or GetProcAddress.";
constexpr const char* kOpenDSMFailed = "Error Open DSM. (DG_CONTROL/DAT_PARENT/MSG_OPENDSM)";
constexpr const char* kCloseDSMFailed = "Error Close DSM. (DG_CONTROL/DAT_PARENT/MSG_CLOSEDSM)";
constexpr const char* kOpenDSWithoutDSM = "Can not Open DS while DSM not Openning";
constexpr const char* kOpenDSTwice = "Can not Open DS while It is Openning";
constexpr const char* kOpenDSFailed = "Error Open DS. (DG_CONTROL/DAT_IDENTITY/MSG_OPENDS)";
constexpr const char* kCloseDSWhileEnabled = "Can not Close DS while DS is Enabled";
constexpr const char* kCloseDSFailed = "Error Close DS. (DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS)";
constexpr const char* kEnableDSWithoutDS = "Can not Enable DS while DS is not Openning";
constexpr const char* kEnableDSTwice = "Can not Enable DS while it already Enabled";
constexpr const char* kEnableDSFailed = "Error Enable DS. (DG_CONTROL/DAT_USERINTERFACE/MSG_ENABLEDS)";
constexpr const char* kDisableDSFailed = "Error Disable DS. (DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS)";
constexpr const char* kXferMechNoMemory = "Memory Allocation Failed. (MSG_SET/ICAP_XFERMECH)";
constexpr const char* kXferMechFailed = "Error XferMech DS. (DG_CONTROL/DAT_CAPABILITY/MSG_SET)";

void CopyName(TW_STR32& field, const char* text)
{
    std::strncpy(field, text, sizeof(field) - 1);
    field[sizeof(field) - 1] = '\0';
}

// Reads the Item of a one-value container; false when there is no block big
// enough to be one.
bool ReadItem(HGLOBAL container, TW_UINT32& item)
{
    if (GlobalSize(container) < sizeof(TW_ONEVALUE))
        return false;
    const auto* value = static_cast<const TW_ONEVALUE*>(GlobalLock(container));
    if (!value)
        return false;
    item = value->Item;
    GlobalUnlock(container);
    return true;
}

bool WriteOneValue(HGLOBAL container, TW_UINT16 itemType, TW_UINT32 item)
{
    if (GlobalSize(container) < sizeof(TW_ONEVALUE))
        return false;
    auto* value = static_cast<TW_ONEVALUE*>(GlobalLock(container));
    if (!value)
        return false;
    value->ItemType = itemType;
    value->Item = item;
    GlobalUnlock(container);
    return true;
}
} // namespace

// Texts reported at each step of switching on a Boolean capability; null:
// the step fails without a report.
struct TUlvoTwain::CapabilityTexts {
    const char* firstGet;
    const char* set;
    const char* secondGet;
};

struct TUlvoTwain::ThunkTarget {
    TUlvoTwain* twain;
    WNDPROC saved;
};

TUlvoTwain::TUlvoTwain(TComponent* AOwner)
    : TComponent(AOwner)
{
    Hooked = false;
    if (!AOwner)
        throw Exception("TUlvoTwain needs an owner window");
    auto* window = dynamic_cast<TWinControl*>(AOwner);
    if (!window)
        throw EInvalidCast();
    ParentHandle = window->Handle();

    std::memset(&AppIdentity, 0, sizeof(AppIdentity));
    AppIdentity.Id = 0;
    AppIdentity.Version.MajorNum = 4;
    AppIdentity.Version.MinorNum = 0;
    AppIdentity.Version.Language = TWLG_CHINESE_SIMPLIFIED;
    AppIdentity.Version.Country = TWCY_CHINA;
    CopyName(AppIdentity.Version.Info, "UlvoTwain 4.0 08/02/2004");
    AppIdentity.ProtocolMajor = 1;
    AppIdentity.ProtocolMinor = 7;
    AppIdentity.SupportedGroups = DG_CONTROL | DG_IMAGE;
    CopyName(AppIdentity.Manufacturer, "Manufacturer");
    CopyName(AppIdentity.ProductFamily, "TWAIN Component");
    CopyName(AppIdentity.ProductName, "Velmorant");

    std::memset(&SourceIdentity, 0, sizeof(SourceIdentity));
    std::memset(&UserInterface, 0, sizeof(UserInterface));
    TransferType = doNativeTransfer;
    DSMLibrary = 0;
    DSMEntry = nullptr;
    AutoFeed = false;
    DSMOpen = false;
    DSOpen = false;
    DSEnabled = false;
}

TUlvoTwain::~TUlvoTwain()
{
    CloseSession();
    UnhookParentWindow();
    ReleaseLibrary();
}

// Session.

void TUlvoTwain::Acquire(bool ShowUI)
{
    if (DSMOpen)
        return;
    if (OpenDSM() != TWRC_SUCCESS)
        return;
    if (!DSOpen && OpenDS() != TWRC_SUCCESS)
        return;
    if (SetTransferMechanism() != TWRC_SUCCESS)
        return;
    if (SetAutoFeed() != TWRC_SUCCESS)
        return;
    if (!DSEnabled)
        EnableDS(ShowUI);
}

void TUlvoTwain::CloseSession()
{
    // A failed step reports, and the report's handler may start a new
    // session; that one is not this call's to close.
    const unsigned session = sessionNumber_;
    DisableDS();
    if (session != sessionNumber_)
        return;
    CloseDS();
    if (session != sessionNumber_)
        return;
    CloseDSM();
}

TW_UINT16 TUlvoTwain::OpenDSM()
{
    if (DSMOpen)
        return TWRC_FAILURE;
    ReleaseLibrary();
    DSMLibrary = LoadLibrary("TWAIN_32.DLL");
    if (DSMLibrary)
        DSMEntry = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(DSMLibrary, "DSM_Entry"));
    if (!DSMLibrary || !DSMEntry) {
        ReleaseLibrary();
        ReportError(kLoadFailed, true);
        return TWRC_FAILURE;
    }
    const TW_UINT16 rc = CallDSM(&AppIdentity, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &ParentHandle);
    if (rc == TWRC_SUCCESS) {
        DSMOpen = true;
        ++sessionNumber_;
    } else {
        // Not open, so no close would ever release it.
        ReleaseLibrary();
        ReportError(kOpenDSMFailed, true);
    }
    return rc;
}

TW_UINT16 TUlvoTwain::CloseDSM()
{
    if (!DSMOpen)
        return TWRC_FAILURE;
    // Closed before the call, so that nothing run during it closes it twice.
    DSMOpen = false;
    const TW_UINT16 rc = CallDSM(&AppIdentity, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &ParentHandle);
    ReleaseLibrary();
    SourceIdentity.Id = 0;
    if (rc != TWRC_SUCCESS)
        ReportError(kCloseDSMFailed, true);
    return rc;
}

TW_UINT16 TUlvoTwain::OpenDS()
{
    if (!DSMOpen) {
        ReportError(kOpenDSWithoutDSM, true);
        return TWRC_FAILURE;
    }
    if (DSOpen) {
        ReportError(kOpenDSTwice, true);
        return TWRC_FAILURE;
    }
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &SourceIdentity);
    if (rc == TWRC_SUCCESS) {
        DSOpen = true;
        HookParentWindow();
    } else {
        // Whatever a refusing manager left there would name a source next
        // time instead of asking for the default one.
        std::memset(&SourceIdentity, 0, sizeof(SourceIdentity));
        ReportError(kOpenDSFailed, true);
    }
    return rc;
}

TW_UINT16 TUlvoTwain::CloseDS()
{
    if (!DSOpen)
        return TWRC_FAILURE;
    if (DSEnabled) {
        ReportError(kCloseDSWhileEnabled, true);
        return TWRC_FAILURE;
    }
    DSOpen = false;
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &SourceIdentity);
    UnhookParentWindow();
    std::memset(&SourceIdentity, 0, sizeof(SourceIdentity));
    if (rc != TWRC_SUCCESS)
        ReportError(kCloseDSFailed, true);
    return rc;
}

TW_UINT16 TUlvoTwain::EnableDS(bool ShowUI)
{
    if (!DSOpen) {
        ReportError(kEnableDSWithoutDS, true);
        return TWRC_FAILURE;
    }
    if (DSEnabled) {
        ReportError(kEnableDSTwice, true);
        return TWRC_FAILURE;
    }
    UserInterface.hParent = ParentHandle;
    UserInterface.ModalUI = 0;
    UserInterface.ShowUI = ShowUI ? 1 : 0;
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &UserInterface);
    if (rc == TWRC_SUCCESS) {
        // A source that asked to be closed while it was being enabled has
        // been closed already.
        DSEnabled = DSOpen;
    } else {
        ReportError(kEnableDSFailed, true);
    }
    return rc;
}

TW_UINT16 TUlvoTwain::DisableDS()
{
    if (!DSEnabled)
        return TWRC_FAILURE;
    UserInterface.hParent = ParentHandle;
    UserInterface.ShowUI = 255;
    DSEnabled = false;
    const TW_UINT16 rc = CallDSM(
        &AppIdentity, &SourceIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &UserInterface);
    if (rc != TWRC_SUCCESS)
        ReportError(kDisableDSFailed, true);
    return rc;
}

void TUlvoTwain::ReportError(const std::string& Msg, bool CloseFirst)
{
    if (CloseFirst)
        CloseSession();
    // A copy: the handler may assign a new one while it runs.
    const TOnTwMessage handler = OnErrorMessage;
    if (handler)
        handler(this, Msg);
}

TW_UINT16 TUlvoTwain::CallDSM(
    pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    const DSMENTRYPROC entry = DSMEntry;
    if (!entry)
        return TWRC_FAILURE;
    ++callDepth_;
    const TW_UINT16 rc = entry(origin, dest, dg, dat, msg, data);
    if (--callDepth_ == 0 && !pendingRelease_.empty()) {
        const std::vector<HMODULE> release = std::move(pendingRelease_);
        pendingRelease_.clear();
        for (const HMODULE module : release)
            FreeLibrary(module);
    }
    return rc;
}

void TUlvoTwain::ReleaseLibrary()
{
    DSMEntry = nullptr;
    if (!DSMLibrary)
        return;
    if (callDepth_ > 0)
        pendingRelease_.push_back(DSMLibrary);
    else
        FreeLibrary(DSMLibrary);
    DSMLibrary = 0;
}

// Capabilities.

TW_UINT16 TUlvoTwain::SetTransferMechanism()
{
    TW_CAPABILITY capability {};
    capability.Cap = ICAP_XFERMECH;
    capability.ConType = TWON_ONEVALUE;
    const HGLOBAL container = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(TW_ONEVALUE));
    if (!container || !WriteOneValue(container, TWTY_UINT16, TransferType)) {
        GlobalFree(container);
        ReportError(kXferMechNoMemory, true);
        return TWRC_FAILURE;
    }
    capability.hContainer = container;
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    GlobalFree(container);
    if (rc != TWRC_SUCCESS)
        ReportError(kXferMechFailed, true);
    return rc;
}

TW_UINT16 TUlvoTwain::SetAutoFeed()
{
    static const CapabilityTexts feederTexts {
        "Error get AutoFeed. (DG_CONTROL/DAT_CAPABILITY/MSG_GET)",
        "Error Get AutoFeed. (DG_CONTROL, DAT_CAPABILITY, MSG_SET)",
        "Error Get AutoFeed. (DG_CONTROL, DAT_CAPABILITY, MSG_GET)",
    };
    static const CapabilityTexts autoFeedTexts {
        nullptr,
        "Error set AutoFeed. (DG_CONTROL, DAT_CAPABILITY, MSG_SET)",
        nullptr,
    };
    if (!AutoFeed)
        return TWRC_SUCCESS;
    const TW_UINT16 rc = SwitchOnCapability(CAP_FEEDERENABLED, feederTexts);
    if (rc != TWRC_SUCCESS)
        return rc;
    return SwitchOnCapability(CAP_AUTOFEED, autoFeedTexts);
}

TW_UINT16 TUlvoTwain::SwitchOnCapability(TW_UINT16 cap, const CapabilityTexts& texts)
{
    // A failed query: whatever container came back is freed, the step's text
    // (if it has one) reported.
    auto failed = [this](TW_CAPABILITY& capability, TW_UINT16 rc, const char* text) {
        if (capability.hContainer)
            GlobalFree(capability.hContainer);
        capability.hContainer = 0;
        if (text)
            ReportError(text, true);
        return rc;
    };

    TW_CAPABILITY capability {};
    capability.Cap = cap;
    capability.ConType = TWON_ONEVALUE;
    capability.hContainer = 0;
    TW_UINT16 rc = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability);
    if (rc != TWRC_SUCCESS)
        return failed(capability, rc, texts.firstGet);
    // The container is read as a one-value whatever ConType says; one that
    // cannot be is a failed query.
    TW_UINT32 item = 0;
    if (!ReadItem(capability.hContainer, item))
        return failed(capability, TWRC_FAILURE, texts.firstGet);
    if (item != 0) {
        GlobalFree(capability.hContainer);
        return TWRC_SUCCESS;
    }

    const HGLOBAL container = capability.hContainer;
    WriteOneValue(container, TWTY_BOOL, 1);
    rc = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    GlobalFree(container);
    if (rc != TWRC_SUCCESS) {
        if (texts.set)
            ReportError(texts.set, true);
        return rc;
    }

    // The freed handle is not offered again: the answer brings a new one.
    capability.hContainer = 0;
    rc = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability);
    if (rc != TWRC_SUCCESS)
        return failed(capability, rc, texts.secondGet);
    if (!ReadItem(capability.hContainer, item))
        return failed(capability, TWRC_FAILURE, texts.secondGet);
    GlobalFree(capability.hContainer);
    return item != 0 ? TWRC_SUCCESS : TWRC_FAILURE;
}

// Message routing.

void TUlvoTwain::HookParentWindow()
{
    SavedWndProc = GetWindowLong(ParentHandle, GWL_WNDPROC);
    thunkTarget_ = std::make_shared<ThunkTarget>(ThunkTarget { this, SavedWndProc });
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
    event.TWMessage = MSG_NULL;
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
    Message.Msg = msg.message;
    Message.WParam = msg.wParam;
    Message.LParam = msg.lParam;
    Message.Result = rc;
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

// Transfers. Not built yet: a source announcing images gets no request.

void TUlvoTwain::DoNativeTransfer() { }

void TUlvoTwain::DoFileTransfer() { }

void TUlvoTwain::DoMemTransfer() { }
