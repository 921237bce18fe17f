#include "UlvoTwain.h"

#include "platform/Bitmap.h"
#include "platform/DibRows.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Gdi.h"
#include "platform/GlobalMemory.h"
#include "platform/Modules.h"
#include "platform/WinBitmap.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
constexpr const char* kLockFailed = "Could Not Lock Bitmap Memory.";
constexpr const char* kEndXferFailed = "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER";
constexpr const char* kEndXferFailedAfterImage = "DG_CONTROL / DAT_PENDINGXFERS / MSG_ENDXFER";
constexpr const char* kFileCreateFailed = "Unable to create file for file transfer";
constexpr const char* kSetupFileFailed = "DG_CONTROL/DAT_SETUPFILEXFER/MSG_SET";
constexpr const char* kImageInfoFailed = "DG_IMAGE/DAT_IMAGEINFO/MSG_GET";
constexpr const char* kMemAllocFailed = "GlobalAlloc Failed in DoMemTransfer";
constexpr const char* kSetupMemFailed = "DG_CONTROL/DAT_SETUPMEMXFER/MSG_GET";

// The file header, information header and largest colour table ahead of the
// rows of a DIB that a memory transfer builds.
constexpr std::size_t kMemHeaderRoom = sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD);
// Read chunk of the working file.
constexpr UINT kFileChunk = 32768;
// A memory transfer whose source keeps sending empty strips is given up.
constexpr int kMaxEmptyStrips = 1000;

template <class T> T ReadAt(const void* base, std::size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(base) + offset, sizeof(T));
    return value;
}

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

// DIB delivery.

TW_UINT16 DibColorCount(const void* header)
{
    unsigned bits = 0;
    if (ReadAt<DWORD>(header, offsetof(BITMAPINFOHEADER, biSize)) == sizeof(BITMAPCOREHEADER)) {
        bits = ReadAt<WORD>(header, offsetof(BITMAPCOREHEADER, bcBitCount));
    } else {
        const DWORD used = ReadAt<DWORD>(header, offsetof(BITMAPINFOHEADER, biClrUsed));
        if (used != 0)
            return static_cast<TW_UINT16>(used);
        bits = ReadAt<WORD>(header, offsetof(BITMAPINFOHEADER, biBitCount));
    }
    switch (bits) {
    case 1:
        return 2;
    case 4:
        return 16;
    case 8:
        return 256;
    default:
        return 0;
    }
}

HPALETTE CreateDibPalette(const void* header)
{
    if (!header || ReadAt<DWORD>(header, 0) != sizeof(BITMAPINFOHEADER))
        return 0;
    const TW_UINT16 count = DibColorCount(header);
    const WORD bits = ReadAt<WORD>(header, offsetof(BITMAPINFOHEADER, biBitCount));
    const unsigned entries = count != 0 ? count : (bits == 24 ? 256u : 0u);
    if (entries == 0)
        return 0;
    OwnedBlock scratch(offsetof(LOGPALETTE, palPalEntry) + entries * sizeof(PALETTEENTRY));
    LockedBlock locked(scratch.Get());
    if (!locked)
        return 0;
    auto* palette = static_cast<LOGPALETTE*>(locked.Data());
    palette->palVersion = 0x300;
    palette->palNumEntries = static_cast<WORD>(entries);
    for (unsigned i = 0; i < entries; ++i) {
        PALETTEENTRY& e = palette->palPalEntry[i];
        if (count != 0) {
            const auto q = ReadAt<RGBQUAD>(header, sizeof(BITMAPINFOHEADER) + i * sizeof(RGBQUAD));
            e = PALETTEENTRY { q.rgbRed, q.rgbGreen, q.rgbBlue, 0 };
        } else {
            e = PALETTEENTRY { static_cast<BYTE>(32 * (i % 8)), static_cast<BYTE>(32 * ((i / 8) % 8)),
                static_cast<BYTE>(64 * (i / 64)), 0 };
        }
    }
    // More than 256 entries make no palette.
    return CreatePalette(palette);
}

HBITMAP TUlvoTwain::ConvertDib(const std::uint8_t* dib, std::size_t size)
{
    if (size < sizeof(DWORD))
        return 0;
    const DWORD headerSize = ReadAt<DWORD>(dib, 0);
    const bool core = headerSize == sizeof(BITMAPCOREHEADER);
    if (core ? size < sizeof(BITMAPCOREHEADER) : headerSize < sizeof(BITMAPINFOHEADER) || size < headerSize)
        return 0;

    long long width = 0, height = 0;
    unsigned bits = 0;
    if (core) {
        const auto h = ReadAt<BITMAPCOREHEADER>(dib, 0);
        width = h.bcWidth;
        height = h.bcHeight;
        bits = h.bcBitCount;
    } else {
        const auto h = ReadAt<BITMAPINFOHEADER>(dib, 0);
        if (h.biCompression != BI_RGB)
            return 0;
        width = h.biWidth;
        height = h.biHeight;
        bits = h.biBitCount;
    }
    if (width <= 0 || height <= 0 || !IsDibBitCount(static_cast<int>(bits)))
        return 0;

    // Everything the conversion reads must lie inside the block.
    const TW_UINT16 count = DibColorCount(dib);
    const std::uint64_t entrySize = core ? sizeof(RGBTRIPLE) : sizeof(RGBQUAD);
    const std::uint64_t rowsAt = std::uint64_t { headerSize } + entrySize * count;
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    const std::uint64_t rowBytes = stride * static_cast<std::uint64_t>(height);
    if (rowsAt > size || rowBytes > size - rowsAt)
        return 0;
    const std::uint8_t* rows = dib + rowsAt;

    // The conversion sees a plain 40-byte header with a full colour table of
    // four-byte entries, whatever header and table the block holds.
    const unsigned tableSize = bits <= 8 ? 1u << bits : 0u;
    std::vector<std::uint8_t> infoBytes(sizeof(BITMAPINFOHEADER) + tableSize * sizeof(RGBQUAD));
    BITMAPINFOHEADER header {};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = static_cast<LONG>(width);
    header.biHeight = static_cast<LONG>(height);
    header.biPlanes = 1;
    header.biBitCount = static_cast<WORD>(bits);
    header.biCompression = BI_RGB;
    header.biClrUsed = tableSize;
    std::memcpy(infoBytes.data(), &header, sizeof(header));
    for (unsigned i = 0; i < std::min<unsigned>(count, tableSize); ++i) {
        RGBQUAD q {};
        if (core) {
            const auto t = ReadAt<RGBTRIPLE>(dib, headerSize + i * sizeof(RGBTRIPLE));
            q = RGBQUAD { t.rgbtBlue, t.rgbtGreen, t.rgbtRed, 0 };
        } else {
            q = ReadAt<RGBQUAD>(dib, headerSize + i * sizeof(RGBQUAD));
        }
        std::memcpy(infoBytes.data() + sizeof(BITMAPINFOHEADER) + i * sizeof(RGBQUAD), &q, sizeof(q));
    }
    const auto* info = reinterpret_cast<const BITMAPINFO*>(infoBytes.data());

    WindowDC dc(ParentHandle);
    GdiObject palette(core ? 0 : CreateDibPalette(dib));
    SelectedPalette selected(dc.Get(), palette.Get(), false);
    if (selected.Selected())
        RealizePalette(dc.Get());
    if (bits == 1) {
        const HBITMAP mono = CreateBitmap(header.biWidth, header.biHeight, 1, 1, nullptr);
        if (mono)
            SetDIBits(dc.Get(), mono, 0, static_cast<UINT>(header.biHeight), rows, info, DIB_RGB_COLORS);
        return mono;
    }
    return CreateDIBitmap(dc.Get(), &header, CBM_INIT, rows, info, DIB_RGB_COLORS);
}

void TUlvoTwain::FireCapture(HGLOBAL dib)
{
    OwnedBlock block = OwnedBlock::Adopt(dib);
    // A copy: the handler may assign a new one while it runs.
    const TOnCapture handler = OnCaptrue;
    if (!handler)
        return;
    if (!dib) {
        handler(this, nullptr);
        return;
    }
    TBitmap bmp;
    {
        LockedBlock locked(dib);
        if (!locked) {
            ReportError(kLockFailed, false);
            return;
        }
        bmp.SetHandle(ConvertDib(locked.Bytes(), locked.Size()));
    }
    block = OwnedBlock();
    handler(this, &bmp);
}

// Transfers.

bool TUlvoTwain::StopBatch()
{
    if (!DSEnabled)
        return false;
    TW_PENDINGXFERS pending {};
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, &pending);
    return rc == TWRC_SUCCESS && pending.Count != 0 && DSMOpen;
}

TW_UINT16 TUlvoTwain::EndTransfer(TW_PENDINGXFERS& pending)
{
    return CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
}

bool TUlvoTwain::MoreImages(const TW_PENDINGXFERS& pending, int passes)
{
    // A source closed meanwhile (by its own request, from a nested message
    // loop) cannot answer any more.
    if (pending.Count == 0 || !DSOpen)
        return false;
    if (passes < kMaxImagesPerBatch)
        return true;
    CloseSession();
    return false;
}

void TUlvoTwain::DoNativeTransfer()
{
    TW_PENDINGXFERS pending {};
    TW_HANDLE handle = 0;
    int passes = 0;
    do {
        ++passes;
        const TW_UINT16 rc
            = CallDSM(&AppIdentity, &SourceIdentity, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
        if (rc == TWRC_XFERDONE) {
            const TW_HANDLE dib = handle;
            if (EndTransfer(pending) != TWRC_SUCCESS)
                ReportError(kEndXferFailed, false);
            if (pending.Count == 0 && dib != 0) {
                LockedBlock locked(dib);
                if (locked)
                    CloseSession();
            }
            FireCapture(dib > 32 ? dib : 0);
        } else {
            if (EndTransfer(pending) != TWRC_SUCCESS)
                ReportError(kEndXferFailed, false);
            if (pending.Count == 0)
                CloseSession();
            FireCapture(0);
        }
    } while (MoreImages(pending, passes));
}

HGLOBAL TUlvoTwain::ReadDibFile(const char* name)
{
    OFSTRUCT of {};
    const HFILE file = OpenFile(name, &of, OF_READ);
    if (file == HFILE_ERROR)
        return 0;
    struct Closer {
        HFILE file;
        ~Closer() { _lclose(file); }
    } closer { file };

    const DWORD length = GetFileSize(file, nullptr);
    BITMAPFILEHEADER fileHeader {};
    _lread(file, &fileHeader, sizeof(fileHeader));
    const DWORD declared = fileHeader.bfSize;
    const DWORD size = declared != 0 ? declared : length;
    // Too short for a file header and an information header: no image.
    if (size == INVALID_FILE_SIZE || size < sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER))
        return 0;
    OwnedBlock block(size);
    LockedBlock locked(block.Get());
    if (!locked)
        return 0;
    // What a short file lacks stays zero.
    std::size_t done = 0;
    const std::size_t wanted = size - sizeof(BITMAPFILEHEADER);
    while (done < wanted) {
        const UINT chunk = static_cast<UINT>(std::min<std::size_t>(kFileChunk, wanted - done));
        _lread(file, locked.Bytes() + done, chunk);
        done += chunk;
    }
    locked.Unlock();
    return block.Release();
}

void TUlvoTwain::DoFileTransfer()
{
    TW_PENDINGXFERS pending {};
    TW_SETUPFILEXFER query {};
    TW_SETUPFILEXFER setup {};
    TW_UINT16 code = TWRC_SUCCESS;
    int passes = 0;
    do {
        ++passes;
        std::string name;
        const TOnFileNameNeeded ask = OnFileNameNeeded;
        if (ask)
            ask(this, name);
        if (!name.empty()) {
            // A longer name, cut to fit, would make some other file.
            if (name.size() >= sizeof(setup.FileName) || name.find('\0') != std::string::npos) {
                ReportError(kFileCreateFailed, false);
                return;
            }
            std::memset(setup.FileName, 0, sizeof(setup.FileName));
            std::memcpy(setup.FileName, name.data(), name.size());
        } else {
            CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &query);
            const std::size_t used = strnlen(query.FileName, sizeof(query.FileName) - 1);
            std::memset(setup.FileName, 0, sizeof(setup.FileName));
            std::memcpy(setup.FileName, query.FileName, used);
        }
        setup.Format = TWFF_BMP;
        setup.VRefNum = 0;

        OFSTRUCT of {};
        const HFILE created = OpenFile(setup.FileName, &of, OF_CREATE);
        if (created == HFILE_ERROR) {
            ReportError(kFileCreateFailed, false);
            return;
        }
        _lclose(created);

        code = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
        if (code != TWRC_SUCCESS)
            ReportError(kSetupFileFailed, false);
        else
            code = CallDSM(&AppIdentity, &SourceIdentity, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);

        if (code == TWRC_XFERDONE) {
            OwnedBlock dib = OwnedBlock::Adopt(ReadDibFile(setup.FileName));
            if (EndTransfer(pending) != TWRC_SUCCESS)
                ReportError(kEndXferFailedAfterImage, false);
            if (pending.Count == 0)
                CloseSession();
            FireCapture(dib.Release());
        } else {
            if (EndTransfer(pending) != TWRC_SUCCESS)
                ReportError(kEndXferFailed, false);
            if (pending.Count == 0)
                CloseSession();
            FireCapture(0);
        }
    } while (code != TWRC_FAILURE && MoreImages(pending, passes));
}

double Fix32ToFloat(TW_FIX32 value)
{
    return static_cast<double>(value.Whole) + static_cast<double>(value.Frac) / 65536.0;
}

void FlipDibRows(HGLOBAL dib, TW_UINT16 PixelType)
{
    LockedBlock locked(dib);
    if (!locked || locked.Size() < sizeof(BITMAPINFOHEADER))
        return;
    const auto h = ReadAt<BITMAPINFOHEADER>(locked.Data(), 0);
    const long long width = h.biWidth, height = h.biHeight;
    const std::uint64_t imageSize = h.biSizeImage;
    const std::uint64_t pixelsAt = sizeof(BITMAPINFOHEADER) + std::uint64_t { h.biClrUsed } * sizeof(RGBQUAD);
    if (width <= 0 || height <= 0 || h.biBitCount == 0)
        return;
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * h.biBitCount + 31) / 32 * 4;
    // Rows or a pixel area that the block does not hold are left alone.
    if (pixelsAt > locked.Size() || imageSize > locked.Size() - pixelsAt
        || stride * static_cast<std::uint64_t>(height) > imageSize)
        return;

    OwnedBlock scratch(imageSize);
    LockedBlock copy(scratch.Get());
    if (!copy)
        return;
    std::uint8_t* pixels = locked.Bytes() + pixelsAt;
    for (long long j = 0; j < height; ++j)
        std::memcpy(copy.Bytes() + j * stride, pixels + (height - 1 - j) * stride, stride);
    std::memcpy(pixels, copy.Bytes(), imageSize);

    if (PixelType == TWPT_RGB) {
        const std::uint64_t count
            = std::min<std::uint64_t>(static_cast<std::uint32_t>(width) & 0xFFFFu, stride / 3);
        for (long long j = 0; j < height; ++j) {
            std::uint8_t* p = pixels + j * stride;
            for (std::uint64_t x = 0; x < count; ++x, p += 3)
                std::swap(p[0], p[2]);
        }
    }
}

void TUlvoTwain::DoMemTransfer()
{
    TW_PENDINGXFERS pending {};
    TW_IMAGEINFO info {};
    TW_SETUPMEMXFER setup {};
    TW_PALETTE8 palette {};
    TW_IMAGEMEMXFER strip {};
    int passes = 0;
    do {
        ++passes;
        if (CallDSM(&AppIdentity, &SourceIdentity, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) {
            ReportError(kImageInfoFailed, false);
            return;
        }
        // 64-bit, so that no description overflows; a size that is negative,
        // too large even for that, or that a DIB header cannot state is a
        // block that cannot be had.
        const long long row = (static_cast<long long>(info.BitsPerPixel) * info.ImageWidth + 31) / 8;
        long long raw = 0;
        const bool counted = !__builtin_mul_overflow(row, static_cast<long long>(info.ImageLength), &raw)
            && raw >= 0 && raw <= 0xFFFFFFFFll;
        CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
        long long rounded = raw;
        if (setup.Preferred != 0 && counted)
            rounded = static_cast<long long>(setup.Preferred) * (raw / setup.Preferred + 1);
        const bool sizable = counted && rounded <= 0xFFFFFFFFll - static_cast<long long>(kMemHeaderRoom);
        OwnedBlock block(sizable ? static_cast<std::size_t>(rounded) + kMemHeaderRoom : 0);
        LockedBlock locked(block.Get());
        if (!sizable || !locked) {
            ReportError(kMemAllocFailed, false);
            return;
        }
        const auto imageSize = static_cast<DWORD>(rounded);

        BITMAPINFOHEADER header {};
        header.biSize = sizeof(BITMAPINFOHEADER);
        header.biWidth = info.ImageWidth;
        header.biHeight = info.ImageLength;
        header.biPlanes = 1;
        header.biBitCount = static_cast<WORD>(info.BitsPerPixel);
        header.biCompression = BI_RGB;
        header.biSizeImage = imageSize;

        // Resolution: a unit that cannot be asked for leaves it 0.
        TW_CAPABILITY units { ICAP_UNITS, TWON_DONTCARE16, 0 };
        if (CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &units)
            == TWRC_SUCCESS) {
            TW_UINT32 item = 0xFFFF;
            ReadItem(units.hContainer, item);
            GlobalFree(units.hContainer);
            const double x = Fix32ToFloat(info.XResolution), y = Fix32ToFloat(info.YResolution);
            switch (item & 0xFFFFu) {
            case TWUN_INCHES:
                header.biXPelsPerMeter = static_cast<LONG>(x * 100 / 2.54);
                header.biYPelsPerMeter = static_cast<LONG>(y * 100 / 2.54);
                break;
            case TWUN_CENTIMETERS:
                header.biXPelsPerMeter = static_cast<LONG>(x * 100);
                header.biYPelsPerMeter = static_cast<LONG>(y * 100);
                break;
            default:
                break;
            }
        }

        std::vector<RGBQUAD> table;
        const auto greys = [&table] {
            table.clear();
            for (unsigned i = 0; i < 256; ++i)
                table.push_back(
                    RGBQUAD { static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0 });
        };
        switch (static_cast<TW_UINT16>(info.PixelType)) {
        case TWPT_BW: {
            TW_CAPABILITY flavourCap { ICAP_PIXELFLAVOR, TWON_DONTCARE16, 0 };
            TW_UINT32 flavour = TWPF_CHOCOLATE;
            if (CallDSM(
                    &AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &flavourCap)
                == TWRC_SUCCESS) {
                TW_UINT32 item = 0;
                if (flavourCap.ConType == TWON_ONEVALUE && ReadItem(flavourCap.hContainer, item))
                    flavour = item & 0xFFFFu;
                GlobalFree(flavourCap.hContainer);
            }
            const RGBQUAD black { 0, 0, 0, 0 }, white { 255, 255, 255, 0 };
            table = flavour == TWPF_CHOCOLATE ? std::vector<RGBQUAD> { black, white }
                                              : std::vector<RGBQUAD> { white, black };
            break;
        }
        case TWPT_GRAY:
            greys();
            break;
        case TWPT_RGB:
            break;
        default:
            // At most 256 entries fit the record and the block; a palette of
            // none is no palette.
            if (CallDSM(&AppIdentity, &SourceIdentity, DG_IMAGE, DAT_PALETTE8, MSG_GET, &palette)
                    == TWRC_SUCCESS
                && palette.NumColors != 0) {
                const unsigned n = std::min<unsigned>(palette.NumColors, 256);
                for (unsigned i = 0; i < n; ++i) {
                    const TW_ELEMENT8& c = palette.Colors[i];
                    table.push_back(RGBQUAD { c.Channel3, c.Channel2, c.Channel1, 0 });
                }
            } else {
                greys();
            }
            break;
        }
        header.biClrUsed = static_cast<DWORD>(table.size());
        std::memcpy(locked.Bytes(), &header, sizeof(header));
        if (!table.empty())
            std::memcpy(locked.Bytes() + sizeof(header), table.data(), table.size() * sizeof(RGBQUAD));

        const std::size_t pixelsAt = sizeof(BITMAPINFOHEADER) + table.size() * sizeof(RGBQUAD);
        std::size_t position = pixelsAt;
        if (CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup)
            != TWRC_SUCCESS) {
            ReportError(kSetupMemFailed, false);
            return;
        }
        strip.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;

        int emptyStrips = 0;
        for (;;) {
            // No strip is offered more than the room still left in the block.
            const std::size_t room = locked.Size() - position;
            const auto length = static_cast<TW_UINT32>(
                setup.Preferred == 0 ? room : std::min<std::size_t>(setup.Preferred, room));
            strip.Memory.Length = length;
            strip.Memory.TheMem = locked.Bytes() + position;
            strip.BytesWritten = 0;
            const TW_UINT16 rc
                = CallDSM(&AppIdentity, &SourceIdentity, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
            bool fits = true;
            if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) {
                fits = strip.BytesWritten <= length;
                if (fits)
                    position += strip.BytesWritten;
                emptyStrips = strip.BytesWritten == 0 ? emptyStrips + 1 : 0;
            }
            if (rc == TWRC_SUCCESS && fits && position < locked.Size() && emptyStrips < kMaxEmptyStrips)
                continue;
            if (rc == TWRC_XFERDONE && fits) {
                locked.Unlock();
                FlipDibRows(block.Get(), static_cast<TW_UINT16>(info.PixelType));
                if (EndTransfer(pending) != TWRC_SUCCESS)
                    ReportError(kEndXferFailedAfterImage, false);
                if (pending.Count == 0)
                    CloseSession();
                FireCapture(block.Release());
                break;
            }
            // Cancelled, failed, or more than the block holds: no image.
            if (EndTransfer(pending) != TWRC_SUCCESS)
                ReportError(kEndXferFailedAfterImage, false);
            locked.Unlock();
            block = OwnedBlock();
            if (pending.Count == 0)
                CloseSession();
            FireCapture(0);
            break;
        }
    } while (MoreImages(pending, passes));
}
