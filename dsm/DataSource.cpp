#include "dsm/DataSource.h"

#include "dsm/PageDib.h"
#include "dsm/SourceDialog.h"
#include "dsm/Status.h"

#include "platform/GlobalMemory.h"
#include "platform/WinApi.h"
#include "platform/WinMessage.h"

#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <unistd.h>
#include <vector>

namespace dsm {

namespace {
constexpr std::size_t kPreferredStrip = 64 * 1024;

std::atomic<WPARAM> nextCookie { 1 };

void CopyString(char* field, std::size_t size, const char* text)
{
    std::strncpy(field, text, size - 1);
    field[size - 1] = '\0';
}

// A resolution in TWAIN's fixed point; 0 for none, and the largest there is
// for one beyond that.
TW_FIX32 ToFix32(double value)
{
    if (!(value > 0))
        value = 0;
    constexpr double kMost = std::numeric_limits<std::int32_t>::max() / 65536.0;
    const auto scaled = static_cast<std::int32_t>(std::min(value, kMost) * 65536.0 + 0.5);
    TW_FIX32 fix {};
    fix.Whole = static_cast<TW_INT16>(scaled >> 16);
    fix.Frac = static_cast<TW_UINT16>(scaled & 0xFFFF);
    return fix;
}

HGLOBAL OneValue(TW_UINT16 itemType, TW_UINT32 item)
{
    const HGLOBAL block = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    auto* value = static_cast<TW_ONEVALUE*>(GlobalLock(block));
    if (!value) {
        GlobalFree(block);
        return 0;
    }
    value->ItemType = itemType;
    value->Item = item;
    GlobalUnlock(block);
    return block;
}

// A container of 16-bit items: an enumeration, or an array when current is
// negative.
HGLOBAL List16(const std::vector<TW_UINT16>& items, int current, int preset)
{
    const bool enumeration = current >= 0;
    const std::size_t head = enumeration ? offsetof(TW_ENUMERATION, ItemList) : offsetof(TW_ARRAY, ItemList);
    const HGLOBAL block = GlobalAlloc(GHND, head + 2 * items.size());
    auto* base = static_cast<std::uint8_t*>(GlobalLock(block));
    if (!base) {
        GlobalFree(block);
        return 0;
    }
    if (enumeration) {
        TW_ENUMERATION e {};
        e.ItemType = TWTY_UINT16;
        e.NumItems = static_cast<TW_UINT32>(items.size());
        e.CurrentIndex = static_cast<TW_UINT32>(current);
        e.DefaultIndex = static_cast<TW_UINT32>(preset);
        std::memcpy(base, &e, head);
    } else {
        TW_ARRAY a {};
        a.ItemType = TWTY_UINT16;
        a.NumItems = static_cast<TW_UINT32>(items.size());
        std::memcpy(base, &a, head);
    }
    std::memcpy(base + head, items.data(), 2 * items.size());
    GlobalUnlock(block);
    return block;
}

// The one value an application sends with MSG_SET; false when the container
// is not a one-value of that item type.
bool ReadOneValue(const TW_CAPABILITY& capability, TW_UINT16 itemType, TW_UINT32& item)
{
    if (capability.ConType != TWON_ONEVALUE || GlobalSize(capability.hContainer) < sizeof(TW_ONEVALUE))
        return false;
    const auto* value = static_cast<const TW_ONEVALUE*>(GlobalLock(capability.hContainer));
    if (!value)
        return false;
    const bool ok = value->ItemType == itemType;
    item = value->Item;
    GlobalUnlock(capability.hContainer);
    return ok;
}

// Keeps this library loaded for the rest of the process: a dialog left open
// after its session, to show an error, runs this library's code after the
// program may have let the library go.
void KeepLoaded()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&KeepLoaded), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The dialog of an earlier session that stayed to show its error.
QPointer<SourceDialog> leftOpen;

const std::vector<TW_UINT16> kCapabilities { CAP_SUPPORTEDCAPS, CAP_UICONTROLLABLE, ICAP_XFERMECH,
    CAP_FEEDERENABLED, CAP_AUTOFEED, ICAP_UNITS, ICAP_PIXELFLAVOR };
} // namespace

TW_IDENTITY DataSource::DefaultIdentity()
{
    TW_IDENTITY id {};
    id.Version.MajorNum = 1;
    id.Version.MinorNum = 0;
    id.Version.Language = TWLG_CHINESE_SIMPLIFIED;
    id.Version.Country = TWCY_CHINA;
    CopyString(id.Version.Info, sizeof(id.Version.Info), "1.0");
    id.ProtocolMajor = TWON_PROTOCOLMAJOR;
    id.ProtocolMinor = TWON_PROTOCOLMINOR;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE;
    CopyString(id.Manufacturer, sizeof(id.Manufacturer), "picmerge");
    CopyString(id.ProductFamily, sizeof(id.ProductFamily), "SANE");
    CopyString(id.ProductName, sizeof(id.ProductName), "SANE 扫描仪");
    return id;
}

DataSource::DataSource(WorkerLauncher& launcher, const TW_IDENTITY& identity, HWND parent)
    : identity_(identity)
    , dsmParent_(parent)
    , cookie_(nextCookie++)
    , postTo_(parent)
{
    worker_ = std::make_unique<WorkerClient>(launcher, [this](std::optional<BatchId> ended) {
        // On the worker's threads: the window learns of a batch's end in its
        // own time, the TWAIN way; the dialog takes the rest.
        if (ended)
            PostMessage(postTo_, kSourceMessage, cookie_, static_cast<LPARAM>(*ended));
        news_->Tell();
    });
    // Found by the worker: a network scanner can take seconds.
    worker_->StartProbe();
}

DataSource::~DataSource()
{
    CloseDialog();
    worker_.reset();
}

DeviceInfo DataSource::Device() const
{
    return worker_->Probe();
}

void DataSource::CancelScan()
{
    worker_->Cancel();
}

TW_UINT16 DataSource::Fail(TW_UINT16 condition)
{
    condition_ = condition;
    return TWRC_FAILURE;
}

TW_UINT16 DataSource::Succeed(TW_UINT16 rc)
{
    condition_ = TWCC_SUCCESS;
    return rc;
}

std::optional<TW_UINT16> DataSource::Refused(bool allowed, const void* record)
{
    if (!allowed)
        return Fail(TWCC_SEQERROR);
    if (!record)
        return Fail(TWCC_BADVALUE);
    return std::nullopt;
}

TW_UINT16 DataSource::Entry(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    if (dg == DG_CONTROL) {
        switch (dat) {
        case DAT_CAPABILITY:
            return Capability(msg, static_cast<pTW_CAPABILITY>(data));
        case DAT_EVENT:
            if (msg == MSG_PROCESSEVENT)
                return ProcessEvent(static_cast<pTW_EVENT>(data));
            break;
        case DAT_USERINTERFACE:
            if (msg == MSG_ENABLEDS)
                return EnableDS(static_cast<pTW_USERINTERFACE>(data));
            if (msg == MSG_DISABLEDS)
                return DisableDS();
            break;
        case DAT_PENDINGXFERS:
            if (msg == MSG_ENDXFER || msg == MSG_GET || msg == MSG_RESET || msg == MSG_STOPFEEDER)
                return PendingXfers(msg, static_cast<pTW_PENDINGXFERS>(data));
            break;
        case DAT_SETUPFILEXFER:
            if (msg == MSG_GET || msg == MSG_GETDEFAULT || msg == MSG_SET || msg == MSG_RESET)
                return SetupFileXfer(msg, static_cast<pTW_SETUPFILEXFER>(data));
            break;
        case DAT_SETUPMEMXFER:
            if (msg == MSG_GET)
                return SetupMemXfer(static_cast<pTW_SETUPMEMXFER>(data));
            break;
        case DAT_STATUS:
            if (msg == MSG_GET)
                return AnswerStatus(condition_, data);
            break;
        case DAT_XFERGROUP:
            if (msg == MSG_GET) {
                if (!data)
                    return Fail(TWCC_BADVALUE);
                *static_cast<TW_UINT32*>(data) = DG_IMAGE;
                return Succeed();
            }
            break;
        default:
            break;
        }
    } else if (dg == DG_IMAGE && msg == MSG_GET) {
        switch (dat) {
        case DAT_IMAGEINFO:
            return ImageInfo(static_cast<pTW_IMAGEINFO>(data));
        case DAT_PALETTE8:
            return Palette8(static_cast<pTW_PALETTE8>(data));
        case DAT_IMAGENATIVEXFER:
            return NativeXfer(static_cast<TW_UINT32*>(data));
        case DAT_IMAGEFILEXFER:
            return FileXfer();
        case DAT_IMAGEMEMXFER:
            return MemXfer(static_cast<pTW_IMAGEMEMXFER>(data));
        default:
            break;
        }
    }
    return Fail(TWCC_BADPROTOCOL);
}

// Capabilities.

TW_UINT16 DataSource::Capability(TW_UINT16 msg, pTW_CAPABILITY capability)
{
    if (!capability)
        return Fail(TWCC_BADVALUE);
    const bool query = msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT;
    const bool change = msg == MSG_SET || msg == MSG_RESET;
    if (!query && !change)
        return Fail(TWCC_CAPBADOPERATION);
    if (std::find(kCapabilities.begin(), kCapabilities.end(), capability->Cap) == kCapabilities.end())
        return Fail(TWCC_CAPUNSUPPORTED);
    // Settings are negotiated before the source is enabled.
    if (change && state_ != Open)
        return Fail(TWCC_SEQERROR);

    // Current and default value, and the item type, of a one-value capability.
    TW_UINT16 itemType = TWTY_BOOL;
    TW_UINT32 current = 0;
    TW_UINT32 preset = 0;
    switch (capability->Cap) {
    case CAP_SUPPORTEDCAPS:
        if (change)
            return Fail(TWCC_CAPBADOPERATION);
        capability->ConType = TWON_ARRAY;
        capability->hContainer = List16(kCapabilities, -1, -1);
        return capability->hContainer ? Succeed() : Fail(TWCC_LOWMEMORY);
    case CAP_UICONTROLLABLE:
        if (change)
            return Fail(TWCC_CAPBADOPERATION);
        current = preset = 1;
        break;
    case ICAP_XFERMECH: {
        itemType = TWTY_UINT16;
        if (msg == MSG_SET) {
            TW_UINT32 item = 0;
            if (!ReadOneValue(*capability, TWTY_UINT16, item) || item > TWSX_MEMORY)
                return Fail(TWCC_BADVALUE);
            xferMech_ = static_cast<TW_UINT16>(item);
            return Succeed();
        }
        if (msg == MSG_RESET)
            xferMech_ = TWSX_NATIVE;
        if (msg == MSG_GET) {
            capability->ConType = TWON_ENUMERATION;
            capability->hContainer = List16({ TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY }, xferMech_, 0);
            return capability->hContainer ? Succeed() : Fail(TWCC_LOWMEMORY);
        }
        current = xferMech_;
        preset = TWSX_NATIVE;
        break;
    }
    case CAP_FEEDERENABLED:
        if (msg == MSG_SET) {
            TW_UINT32 item = 0;
            if (!ReadOneValue(*capability, TWTY_BOOL, item) || (item && !Device().hasFeeder))
                return Fail(TWCC_BADVALUE);
            feederEnabled_ = item != 0;
            if (!feederEnabled_)
                autoFeed_ = false;
            return Succeed();
        }
        if (msg == MSG_RESET)
            feederEnabled_ = autoFeed_ = false;
        current = feederEnabled_;
        break;
    case CAP_AUTOFEED:
        if (msg == MSG_SET) {
            TW_UINT32 item = 0;
            if (!ReadOneValue(*capability, TWTY_BOOL, item))
                return Fail(TWCC_BADVALUE);
            // Feeding needs the feeder.
            if (item && !feederEnabled_)
                return Fail(TWCC_CAPSEQERROR);
            autoFeed_ = item != 0;
            return Succeed();
        }
        if (msg == MSG_RESET)
            autoFeed_ = false;
        current = autoFeed_;
        break;
    case ICAP_UNITS:
        itemType = TWTY_UINT16;
        if (msg == MSG_SET) {
            TW_UINT32 item = 0;
            if (!ReadOneValue(*capability, TWTY_UINT16, item) || item != TWUN_INCHES)
                return Fail(TWCC_BADVALUE);
            return Succeed();
        }
        current = preset = TWUN_INCHES;
        break;
    case ICAP_PIXELFLAVOR: {
        itemType = TWTY_UINT16;
        // Line art comes as the device gives it, 1 for black; grey and colour
        // with 0 for black.
        const bool lineArt = !pages_.empty() && pages_.front().kind == DibKind::Bw1;
        current = lineArt ? TWPF_VANILLA : TWPF_CHOCOLATE;
        preset = current;
        if (msg == MSG_SET) {
            TW_UINT32 item = 0;
            if (!ReadOneValue(*capability, TWTY_UINT16, item) || item != current)
                return Fail(TWCC_BADVALUE);
            return Succeed();
        }
        break;
    }
    default:
        return Fail(TWCC_CAPUNSUPPORTED);
    }
    capability->ConType = TWON_ONEVALUE;
    capability->hContainer = OneValue(itemType, msg == MSG_GETDEFAULT ? preset : current);
    return capability->hContainer ? Succeed() : Fail(TWCC_LOWMEMORY);
}

// Enabling and the batch.

TW_UINT16 DataSource::EnableDS(pTW_USERINTERFACE ui)
{
    if (const auto refused = Refused(state_ == Open, ui))
        return *refused;
    // With its dialog the source scans when the user says so.
    if (ui->ShowUI && ShowDialog(ui->hParent)) {
        postTo_ = IsWindow(ui->hParent) ? ui->hParent : dsmParent_;
        lastError_.clear();
        pages_.clear();
        closeRequested_ = false;
        state_ = Enabled;
        return Succeed();
    }
    // Without it: at once, with the first device's own settings.
    if (!Device().found) {
        lastError_ = Device().error;
        return Fail(TWCC_OPERATIONERROR);
    }
    ScanRequest request;
    request.feeder = feederEnabled_;
    postTo_ = IsWindow(ui->hParent) ? ui->hParent : dsmParent_;
    StartBatch(request);
    state_ = Enabled;
    return Succeed();
}

void DataSource::StartBatch(const ScanRequest& request)
{
    lastError_.clear();
    pages_.clear();
    memRow_ = 0;
    memDone_ = false;
    ++batch_;
    // A native transfer takes each page as a DIB: made as the page comes.
    worker_->PrepareDibs(xferMech_ == TWSX_NATIVE ? WorkerClient::Prepare(&PrepareDib) : nullptr);
    worker_->Start(request, batch_);
    batchRunning_ = true;
    stopRequested_ = false;
}

TW_UINT16 DataSource::DisableDS()
{
    if (state_ != Enabled)
        return Fail(TWCC_SEQERROR);
    worker_->Cancel();
    batchRunning_ = false;
    stopRequested_ = false;
    // Whatever the cancelled batch still reports is no longer wanted.
    ++batch_;
    pages_.clear();
    CloseDialog();
    state_ = Open;
    return Succeed();
}

bool DataSource::ShowDialog(HWND parent)
{
    // A program without widgets gets no dialog.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    if (leftOpen)
        leftOpen->close();
    CloseDialog();
    auto* window = qobject_cast<QWidget*>(WindowObject(IsWindow(parent) ? parent : dsmParent_));
    SourceDialog::Hooks hooks;
    hooks.scan = [this](const ScanChoice& choice) { ScanFromDialog(choice); };
    hooks.cancel = [this] { worker_->Cancel(); };
    hooks.close = [this] {
        // Told to the program the TWAIN way, through its window.
        closeRequested_ = true;
        PostMessage(postTo_, kSourceMessage, cookie_, 0);
    };
    dialog_ = new SourceDialog(*worker_, news_, std::move(hooks), window);
    dialog_->ShowOver();
    return true;
}

void DataSource::ScanFromDialog(const ScanChoice& choice)
{
    if (state_ != Enabled)
        return;
    ScanRequest request;
    request.feeder = choice.Feeder();
    request.choice = choice;
    StartBatch(request);
}

void DataSource::CloseDialog()
{
    closeRequested_ = false;
    if (!dialog_)
        return;
    if (keepDialog_) {
        // It stays to show why the batch ended, on its own.
        leftOpen = dialog_;
        dialog_.clear();
    } else {
        delete dialog_.data();
    }
    keepDialog_ = false;
}

TW_UINT16 DataSource::ProcessEvent(pTW_EVENT event)
{
    if (!event || !event->pEvent)
        return Fail(TWCC_BADVALUE);
    event->TWMessage = MSG_NULL;
    const auto* message = static_cast<const MSG*>(event->pEvent);
    if (message->message != kSourceMessage || message->wParam != cookie_)
        return Succeed(TWRC_NOTDSEVENT);
    // Ours: consumed, whatever it is about.
    if (state_ == Enabled && message->lParam == 0 && closeRequested_) {
        closeRequested_ = false;
        event->TWMessage = MSG_CLOSEDSREQ;
        return Succeed(TWRC_DSEVENT);
    }
    if (state_ == Enabled && static_cast<std::uint32_t>(message->lParam) == batch_) {
        if (std::optional<BatchResult> batch = worker_->Take(batch_)) {
            batchRunning_ = false;
            const bool stopped = stopRequested_;
            stopRequested_ = false;
            pages_.clear();
            for (Page& page : batch->pages)
                pages_.push_back(std::move(page));
            lastError_ = batch->error.value_or("");
            memRow_ = 0;
            memDone_ = false;
            if (dialog_) {
                const bool failed = batch->error && !batch->cancelled;
                if (failed && pages_.empty() && !stopped) {
                    // Nothing to hand over: the user may put it right and
                    // scan again.
                    dialog_->ScanFailed(*batch->error);
                    return Succeed(TWRC_DSEVENT);
                }
                if (failed && !pages_.empty()) {
                    dialog_->EndWithError(*batch->error, static_cast<int>(pages_.size()));
                    keepDialog_ = true;
                    KeepLoaded();
                } else {
                    dialog_->hide();
                }
            }
            if (pages_.empty()) {
                event->TWMessage = MSG_CLOSEDSREQ;
            } else {
                state_ = XferReady;
                event->TWMessage = MSG_XFERREADY;
            }
        }
    }
    return Succeed(TWRC_DSEVENT);
}

TW_UINT16 DataSource::PendingXfers(TW_UINT16 msg, pTW_PENDINGXFERS pending)
{
    if (!pending)
        return Fail(TWCC_BADVALUE);
    switch (msg) {
    case MSG_ENDXFER:
        if (!InState(XferReady, Transferring))
            return Fail(TWCC_SEQERROR);
        EndPage();
        break;
    case MSG_RESET:
        if (state_ != XferReady)
            return Fail(TWCC_SEQERROR);
        pages_.clear();
        state_ = Enabled;
        break;
    case MSG_STOPFEEDER:
        // The program wants what is scanned so far (to merge it): a batch
        // running ends as 取消 ends it, and its finished pages come with
        // MSG_XFERREADY, or MSG_CLOSEDSREQ when there are none. Count -1:
        // pages may follow.
        if (state_ == Enabled) {
            if (!batchRunning_) {
                pending->Count = 0;
                pending->EOJ = 0;
                return Succeed();
            }
            stopRequested_ = true;
            if (!dialog_ || !dialog_->StopForMerge())
                worker_->Cancel();
            pending->Count = static_cast<TW_UINT16>(-1);
            pending->EOJ = 0;
            return Succeed();
        }
        if (!InState(XferReady, Transferring))
            return Fail(TWCC_SEQERROR);
        break;
    default:
        break;
    }
    pending->Count = static_cast<TW_UINT16>(std::min<std::size_t>(pages_.size(), 0xFFFE));
    pending->EOJ = 0;
    return Succeed();
}

void DataSource::EndPage()
{
    if (!pages_.empty())
        pages_.pop_front();
    memRow_ = 0;
    memDone_ = false;
    state_ = pages_.empty() ? Enabled : XferReady;
}

// Setting up and describing the transfers.

std::string DataSource::DefaultFileName()
{
    if (defaultFileName_.empty()) {
        // A name of our own in the temporary folder, made on the spot, so
        // that no one else's file or link can be waiting under it.
        std::error_code error;
        std::string folder = std::filesystem::temp_directory_path(error).string();
        if (error || folder.empty())
            folder = "/tmp";
        std::string name = folder + "/ulvo-twain-XXXXXX.bmp";
        const int fd = mkostemps(name.data(), 4, O_CLOEXEC);
        if (fd < 0)
            return std::string();
        close(fd);
        defaultFileName_ = name;
    }
    return defaultFileName_;
}

TW_UINT16 DataSource::SetupFileXfer(TW_UINT16 msg, pTW_SETUPFILEXFER setup)
{
    if (const auto refused = Refused(InState(Open, XferReady), setup))
        return *refused;
    if (msg == MSG_SET) {
        const std::size_t length = strnlen(setup->FileName, sizeof(setup->FileName));
        if (length == 0 || length == sizeof(setup->FileName) || setup->Format != TWFF_BMP)
            return Fail(TWCC_BADVALUE);
        fileName_.assign(setup->FileName, length);
        return Succeed();
    }
    if (msg == MSG_RESET)
        fileName_.clear();
    const std::string name = msg == MSG_GET && !fileName_.empty() ? fileName_ : DefaultFileName();
    if (name.empty() || name.size() >= sizeof(setup->FileName))
        return Fail(TWCC_OPERATIONERROR);
    std::memset(setup->FileName, 0, sizeof(setup->FileName));
    std::memcpy(setup->FileName, name.data(), name.size());
    setup->Format = TWFF_BMP;
    setup->VRefNum = 0;
    return Succeed();
}

TW_UINT16 DataSource::SetupMemXfer(pTW_SETUPMEMXFER setup)
{
    if (const auto refused = Refused(InState(Open, XferReady), setup))
        return *refused;
    // Whole rows in every strip, so a buffer must hold at least one.
    const std::size_t row = pages_.empty() ? 4 : pages_.front().RowBytes();
    const std::size_t preferred = std::max(row, kPreferredStrip / row * row);
    const std::uint64_t image = pages_.empty() ? preferred : pages_.front().ImageBytes();
    // Never cut to 32 bits: a size that does not fit is the largest there is.
    const auto field = [](std::uint64_t bytes) {
        return static_cast<TW_UINT32>(std::min<std::uint64_t>(bytes, std::numeric_limits<TW_UINT32>::max()));
    };
    setup->MinBufSize = field(row);
    setup->Preferred = field(preferred);
    setup->MaxBufSize = field(std::max<std::uint64_t>(preferred, image));
    return Succeed();
}

TW_UINT16 DataSource::ImageInfo(pTW_IMAGEINFO info)
{
    if (const auto refused = Refused(InState(XferReady, Transferring) && !pages_.empty(), info))
        return *refused;
    const Page& page = pages_.front();
    std::memset(info, 0, sizeof(*info));
    info->XResolution = ToFix32(page.xDpi);
    info->YResolution = ToFix32(page.yDpi);
    info->ImageWidth = page.width;
    info->ImageLength = page.height;
    info->Planar = 0;
    info->Compression = TWCP_NONE;
    // Samples per pixel, bits per sample and pixel type of each kind of page.
    struct Shape {
        TW_INT16 samples;
        TW_INT16 bits;
        TW_INT16 type;
    };
    const Shape shape = page.kind == DibKind::Bw1 ? Shape { 1, 1, TWPT_BW }
        : page.kind == DibKind::Gray8             ? Shape { 1, 8, TWPT_GRAY }
                                                  : Shape { 3, 8, TWPT_RGB };
    info->SamplesPerPixel = shape.samples;
    for (int i = 0; i < shape.samples; ++i)
        info->BitsPerSample[i] = shape.bits;
    info->BitsPerPixel = static_cast<TW_INT16>(shape.samples * shape.bits);
    info->PixelType = shape.type;
    return Succeed();
}

TW_UINT16 DataSource::Palette8(pTW_PALETTE8 palette)
{
    if (const auto refused = Refused(InState(Open, XferReady), palette))
        return *refused;
    const DibKind kind = pages_.empty() ? DibKind::Gray8 : pages_.front().kind;
    if (kind == DibKind::Rgb24)
        return Fail(TWCC_BADPROTOCOL);
    std::memset(palette, 0, sizeof(*palette));
    palette->PaletteType = TWPA_GRAY;
    if (kind == DibKind::Bw1) {
        palette->NumColors = 2;
        palette->Colors[0] = TW_ELEMENT8 { 0, 255, 255, 255 };
        palette->Colors[1] = TW_ELEMENT8 { 1, 0, 0, 0 };
    } else {
        palette->NumColors = 256;
        for (int i = 0; i < 256; ++i) {
            const auto v = static_cast<TW_UINT8>(i);
            palette->Colors[i] = TW_ELEMENT8 { v, v, v, v };
        }
    }
    return Succeed();
}

// The three transfers.

TW_UINT16 DataSource::NativeXfer(TW_UINT32* handle)
{
    if (const auto refused = Refused(state_ == XferReady && !pages_.empty() && xferMech_ == TWSX_NATIVE, handle))
        return *refused;
    Page& page = pages_.front();
    const HGLOBAL made = page.dib ? page.dib->Take() : 0;
    const HGLOBAL dib = made ? made : PageToDib(page);
    if (!dib)
        return Fail(TWCC_LOWMEMORY);
    *handle = dib;
    state_ = Transferring;
    return Succeed(TWRC_XFERDONE);
}

TW_UINT16 DataSource::FileXfer()
{
    if (state_ != XferReady || pages_.empty() || xferMech_ != TWSX_FILE)
        return Fail(TWCC_SEQERROR);
    const std::string name = fileName_.empty() ? DefaultFileName() : fileName_;
    if (name.empty() || !WritePageAsBmp(pages_.front(), name))
        return Fail(TWCC_OPERATIONERROR);
    state_ = Transferring;
    return Succeed(TWRC_XFERDONE);
}

TW_UINT16 DataSource::MemXfer(pTW_IMAGEMEMXFER strip)
{
    const bool going = state_ == Transferring && !memDone_ && memRow_ > 0;
    if (const auto refused
        = Refused((state_ == XferReady || going) && !pages_.empty() && xferMech_ == TWSX_MEMORY, strip))
        return *refused;
    const Page& page = pages_.front();
    const std::size_t rowBytes = page.RowBytes();
    const TW_MEMORY memory = strip->Memory;
    const std::size_t fit = memory.Length / rowBytes;
    if (!memory.TheMem || fit == 0)
        return Fail(TWCC_BADVALUE);

    HGLOBAL locked = 0;
    auto* target = static_cast<std::uint8_t*>(memory.TheMem);
    if (memory.Flags & TWMF_HANDLE) {
        locked = static_cast<HGLOBAL>(reinterpret_cast<std::uintptr_t>(memory.TheMem));
        if (GlobalSize(locked) < memory.Length)
            return Fail(TWCC_BADVALUE);
        target = static_cast<std::uint8_t*>(GlobalLock(locked));
        if (!target)
            return Fail(TWCC_BADVALUE);
    }
    const int rows
        = static_cast<int>(std::min<std::size_t>(fit, static_cast<std::size_t>(page.height - memRow_)));
    bool ok = true;
    for (int i = 0; i < rows && ok; ++i) {
        std::uint8_t* row = target + std::size_t(i) * rowBytes;
        ok = page.ReadRow(memRow_ + i, row);
        // Memory strips carry colour red first.
        if (ok && page.kind == DibKind::Rgb24) {
            for (int x = 0; x < page.width; ++x)
                std::swap(row[3 * x], row[3 * x + 2]);
        }
    }
    if (locked)
        GlobalUnlock(locked);
    if (!ok)
        return Fail(TWCC_OPERATIONERROR);

    strip->Compression = TWCP_NONE;
    strip->BytesPerRow = static_cast<TW_UINT32>(rowBytes);
    strip->Columns = static_cast<TW_UINT32>(page.width);
    strip->Rows = static_cast<TW_UINT32>(rows);
    strip->XOffset = 0;
    strip->YOffset = static_cast<TW_UINT32>(memRow_);
    strip->BytesWritten = static_cast<TW_UINT32>(rows * rowBytes);
    memRow_ += rows;
    state_ = Transferring;
    if (memRow_ >= page.height) {
        memDone_ = true;
        return Succeed(TWRC_XFERDONE);
    }
    return Succeed();
}

} // namespace dsm
