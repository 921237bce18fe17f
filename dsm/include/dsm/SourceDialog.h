#pragma once

#include "scanworker/DeviceOptions.h"
#include "scanworker/WorkerClient.h"

#include <QDialog>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace dsm {

class SourceDialog;

// Where the worker's news goes: the source's dialog while it is there. The
// worker's callback holds it and tells it on the worker's threads; once the
// dialog has left it, nothing more reaches the dialog.
class NewsRelay {
public:
    void Attach(SourceDialog* dialog);
    void Detach(const SourceDialog* dialog);
    // Any thread.
    void Tell();

private:
    std::mutex lock_;
    SourceDialog* dialog_ = nullptr;
};

// The data source's own dialog: device, colour mode, resolution, source and
// page size; scanning with progress and a cancel button. Devices are found
// and read by the source's worker, so the window never waits for them.
// Non-modal; it asks the source for everything through its hooks, which
// never call back into the dialog while it runs.
class SourceDialog : public QDialog {
public:
    struct Hooks {
        std::function<void(const ScanChoice&)> scan;
        std::function<void()> cancel;
        // Closed, or cancelled before scanning: the session should end.
        std::function<void()> close;
    };

    SourceDialog(WorkerClient& worker, std::shared_ptr<NewsRelay> news, Hooks hooks, QWidget* parent);
    ~SourceDialog() override;

    // Any thread: the worker has news. The dialog takes it on its own
    // thread, through Qt's event loop, once for however many tellings came
    // before it did.
    void NewsArrived();

    // Shows the dialog centred over its parent window.
    void ShowOver();
    // Looks for devices again.
    void Refresh();
    // The batch has ended with an error and no page to hand over: the
    // error is shown, and the user may try again.
    void ScanFailed(const std::string& error);
    // The batch has ended with an error after some pages: they are being
    // handed over and the session ends. The dialog stays, on its own, to
    // show why; only its close button works.
    void EndWithError(const std::string& error, int pagesDone);
    // The program wants what is scanned so far: a batch running ends as
    // 取消 ends it. False when no batch is running.
    bool StopForMerge();

protected:
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void reject() override;

private:
    enum class Stage { Finding, Opening, Applying, Ready, NoDevice, Scanning, Cancelling, Finished };

    // Whether the dialog waits for the worker in `stage`.
    static bool Waits(Stage stage);
    void TakeNews();
    void FindDevices();
    void OpenSelected();
    void ApplySelected();
    void ShowDevices(std::vector<DeviceEntry> devices, const std::string& error);
    void ShowOptions(const DeviceOptions& options, const std::string& error);
    // The worker's question, shown without waiting for it: its answer goes
    // back when the user gives it.
    void AskForPassword(const Question& question);
    // Takes the question away, refused if the worker still waits for it.
    void CloseQuestion();
    void ScanClicked();
    void CancelClicked();
    void Centre();
    void SetStage(Stage stage);
    void SetStatus(const QString& text, bool error = false);
    ScanChoice CurrentChoice() const;

    WorkerClient* worker_;
    std::shared_ptr<NewsRelay> news_;
    std::atomic<bool> newsQueued_ { false };
    Hooks hooks_;
    // The questions put to the worker whose answers count.
    int devicesAsked_ = 0;
    int optionsAsked_ = 0;
    // The question shown, and which of the worker's it is.
    QPointer<QDialog> ask_;
    std::uint32_t askedId_ = 0;
    Stage stage_ = Stage::Finding;
    bool closing_ = false;
    DeviceOptions options_;
    // The user's choice to bring back with the next options read: kept over
    // 刷新 and over a change of source or mode.
    std::optional<ScanChoice> wanted_;
    QPoint centredAt_;

    QComboBox* deviceCombo_;
    QPushButton* refreshButton_;
    QLabel* statusLabel_;
    QComboBox* modeCombo_;
    QComboBox* resolutionCombo_;
    QLabel* sourceLabel_;
    QComboBox* sourceCombo_;
    QComboBox* pageSizeCombo_;
    QLabel* pageLabel_;
    QProgressBar* progressBar_;
    QPushButton* scanButton_;
    QPushButton* cancelButton_;
};

} // namespace dsm
