// The default data source's states: the triplets it answers, enabling with
// or without its dialog, the batch and handing its pages over one by one.
// Its capabilities and its transfers are in files of their own.
#include "dsm/DataSource.h"

#include "dsm/PageDib.h"
#include "dsm/SourceDialog.h"
#include "dsm/Status.h"

#include "platform/WinApi.h"
#include "platform/WinMessage.h"

#include <QApplication>
#include <algorithm>
#include <cstring>
#include <dlfcn.h>

namespace dsm {

namespace {
std::atomic<WPARAM> nextCookie { 1 };

void CopyString(char* field, std::size_t size, const char* text)
{
    std::strncpy(field, text, size - 1);
    field[size - 1] = '\0';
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

} // namespace dsm
