// The component, its session with the manager, and the one way to the manager.

#include "scanner/UlvoTwain.h"

#include "platform/Exceptions.h"
#include "platform/Modules.h"

#include <cstring>
#include <vector>

namespace {
// Carries a session through its steps: load the manager's library, open the manager, open the
// source, enable it, and undo all this in reverse. The flags DSMOpen, DSOpen and DSEnabled record
// how far it has come, and each step checks them before acting. Calls to the manager go through
// CallDSM, which counts nesting so that ReleaseLibrary does not unload code that is still running.
// Most failures here close the session first and then reach the handler through ReportError.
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

// Cuts a long text to fit; strncpy alone would leave such a field without its terminator.
void CopyName(TW_STR32& field, const char* text)
{
    std::strncpy(field, text, sizeof(field) - 1);
    field[sizeof(field) - 1] = '\0';
}
} // namespace

TUlvoTwain::TUlvoTwain(TComponent* AOwner)
    : TComponent(AOwner)
{
    Hooked = false;
    if (!AOwner)
        throw Exception("TUlvoTwain needs an owner window");
    // The session needs a window handle, both as parent for the source and for hooking messages,
    // so an owner that is no windowed control is refused.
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

// CloseSession does nothing when no session is open; the two calls after it catch a hook or
// library still held.
TUlvoTwain::~TUlvoTwain()
{
    CloseSession();
    UnhookParentWindow();
    ReleaseLibrary();
}

// The order follows TWAIN's states: capabilities can be negotiated just with an open source and
// before it is enabled. A step that does not succeed ends the sequence. Images arrive later
// through the window's messages.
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
    // Disabling comes first because CloseDS refuses an enabled source, and the manager goes last
    // because it serves both calls. Steps that were not reached return at once.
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
    // Drops a library still held, so that the handle below does not overwrite one that was not
    // released.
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
        // Lets a CloseSession already under way notice that a handler opened another session and
        // leave it alone.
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
    // The library has to stay loaded until this call is made; ReleaseLibrary clears the entry
    // point.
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
    // A zeroed identity asks for the default source, and the manager fills in the one it opened.
    // Later calls use that record as their destination.
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &SourceIdentity);
    if (rc == TWRC_SUCCESS) {
        DSOpen = true;
        // From here on the source sees the window's messages, which is how it announces images.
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
    // Cleared ahead of the call, so a CloseSession nested in it, or started by the error report
    // below, does not close the source twice.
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
    // The source's dialog gets the owner window as parent and is not modal, so the application's
    // message loop keeps running.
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
    // Cleared before the call: a failure is reported with CloseFirst, and the CloseSession that
    // follows would otherwise come back here again and again.
    DSEnabled = false;
    const TW_UINT16 rc = CallDSM(
        &AppIdentity, &SourceIdentity, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &UserInterface);
    if (rc != TWRC_SUCCESS)
        ReportError(kDisableDSFailed, true);
    return rc;
}

// With CloseFirst the session is closed before the handler runs, so the handler may call Acquire.
// Transfer errors pass false and leave the session to the transfer code.
void TUlvoTwain::ReportError(const std::string& Msg, bool CloseFirst)
{
    if (CloseFirst)
        CloseSession();
    // A copy: the handler may assign a new one while it runs.
    const TOnTwMessage handler = OnErrorMessage;
    if (handler)
        handler(this, Msg);
}

// Returns TWRC_FAILURE without a call when no entry point is loaded, so callers need no check of
// their own after the library is released.
TW_UINT16 TUlvoTwain::CallDSM(
    pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    // A local copy, since a nested ReleaseLibrary clears the member while the call is running.
    const DSMENTRYPROC entry = DSMEntry;
    if (!entry)
        return TWRC_FAILURE;
    ++callDepth_;
    const TW_UINT16 rc = entry(origin, dest, dg, dat, msg, data);
    // If a source pumps messages during MSG_ENABLEDS and asks to be closed, the nested calls go
    // from depth 1 to 2 and back, and the library is queued. It is freed here when the outer call
    // brings the depth to 0.
    if (--callDepth_ == 0 && !pendingRelease_.empty()) {
        // Moved out first, so the member is empty before unloading starts.
        const std::vector<HMODULE> release = std::move(pendingRelease_);
        pendingRelease_.clear();
        for (const HMODULE module : release)
            FreeLibrary(module);
    }
    return rc;
}

void TUlvoTwain::ReleaseLibrary()
{
    // Cleared even when the library must stay loaded for now, so that no new call enters it.
    DSMEntry = nullptr;
    if (!DSMLibrary)
        return;
    // Some call is still executing in the library, and unloading it would pull the code from under
    // that call. CallDSM frees it later.
    if (callDepth_ > 0)
        pendingRelease_.push_back(DSMLibrary);
    else
        FreeLibrary(DSMLibrary);
    DSMLibrary = 0;
}
