#pragma once

#include "dsm/SourceDialog.h"
#include "platform/WinTypes.h"
#include "scanworker/DeviceOptions.h"
#include "scanworker/WorkerClient.h"
#include "twain/TwainTypes.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>

namespace dsm {

// The message a source posts to its application's window; wParam names the
// source, lParam the batch it is about.
constexpr UINT kSourceMessage = 0xC5A1;

// The default data source: TWAIN 1.x states 4 to 7 over one SANE device.
// Called on the user-interface thread only; the device is driven by a
// scanning worker, which the source owns.
class DataSource {
public:
    // The TWAIN states a source can be in.
    enum State { Open = 4, Enabled = 5, XferReady = 6, Transferring = 7 };

    // Starts a worker that looks for devices and opens the first; without
    // one the source still opens, and refuses to be enabled without its
    // dialog.
    DataSource(WorkerLauncher& launcher, const TW_IDENTITY& identity, HWND parent);
    // Ends the worker (killed when it does not quit at once) and drops every
    // spooled page.
    ~DataSource();
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    // One triplet sent to this source.
    TW_UINT16 Entry(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

    const TW_IDENTITY& Identity() const { return identity_; }
    State CurrentState() const { return state_; }
    // Waits for the first device to be opened, within a bound.
    DeviceInfo Device() const;
    // The source's own dialog while it is shown, or null.
    SourceDialog* Dialog() const { return dialog_.data(); }
    // Why the last batch ended early ("" when it did not), in Chinese with
    // SANE's own text: for the source's dialog.
    const std::string& LastError() const { return lastError_; }
    std::size_t PendingPages() const { return pages_.size(); }
    // Stops a batch in progress (the dialog's cancel button); the pages done
    // so far are delivered.
    void CancelScan();

    // The identity every copy of the source has, before the manager gives it
    // an Id.
    static TW_IDENTITY DefaultIdentity();

private:
    TW_UINT16 Fail(TW_UINT16 condition);
    TW_UINT16 Succeed(TW_UINT16 rc = TWRC_SUCCESS);
    bool InState(State low, State high) const { return state_ >= low && state_ <= high; }
    // The failure for an operation that comes at the wrong time or without
    // its record; none when it may go on.
    std::optional<TW_UINT16> Refused(bool allowed, const void* record);

    TW_UINT16 Capability(TW_UINT16 msg, pTW_CAPABILITY capability);
    TW_UINT16 ProcessEvent(pTW_EVENT event);
    TW_UINT16 EnableDS(pTW_USERINTERFACE ui);
    TW_UINT16 DisableDS();
    TW_UINT16 PendingXfers(TW_UINT16 msg, pTW_PENDINGXFERS pending);
    TW_UINT16 SetupFileXfer(TW_UINT16 msg, pTW_SETUPFILEXFER setup);
    TW_UINT16 SetupMemXfer(pTW_SETUPMEMXFER setup);
    TW_UINT16 ImageInfo(pTW_IMAGEINFO info);
    TW_UINT16 Palette8(pTW_PALETTE8 palette);
    TW_UINT16 NativeXfer(TW_UINT32* handle);
    TW_UINT16 FileXfer();
    TW_UINT16 MemXfer(pTW_IMAGEMEMXFER strip);
    std::string DefaultFileName();
    void EndPage();
    bool ShowDialog(HWND parent);
    void ScanFromDialog(const ScanChoice& choice);
    // Forgets what an earlier batch left and starts a new one.
    void StartBatch(const ScanRequest& request);
    void CloseDialog();

    TW_IDENTITY identity_;
    const HWND dsmParent_;
    const WPARAM cookie_;
    std::atomic<HWND> postTo_;
    State state_ = Open;
    TW_UINT16 condition_ = TWCC_SUCCESS;
    std::string lastError_;

    // Negotiated values.
    TW_UINT16 xferMech_ = TWSX_NATIVE;
    bool feederEnabled_ = false;
    bool autoFeed_ = false;
    std::string fileName_;
    std::string defaultFileName_;

    // The batch being handed over, and how far the memory transfer of its
    // first page has come.
    BatchId batch_ = 0;
    std::deque<Page> pages_;
    int memRow_ = 0;
    bool memDone_ = false;

    // The dialog, and whether it stays after the session to show an error.
    QPointer<SourceDialog> dialog_;
    bool keepDialog_ = false;
    bool closeRequested_ = false;
    // A batch is running: started and not yet taken in.
    bool batchRunning_ = false;
    // The program asked for the batch to stop (MSG_STOPFEEDER): it waits
    // for the pages or for the session to close, never for the dialog.
    bool stopRequested_ = false;

    // Where the worker's news goes besides the window: the dialog.
    const std::shared_ptr<NewsRelay> news_ = std::make_shared<NewsRelay>();
    // Last, so that it goes first: its thread must stop before the rest.
    std::unique_ptr<WorkerClient> worker_;
};

} // namespace dsm
