#include "SourceDialog.h"

#include "SourceSettings.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <mutex>
#include <optional>

namespace dsm {

// Answers from the engine's thread, picked up by the dialog's timer. Shared,
// so that an answer that comes after the dialog has gone harms nothing.
struct SourceDialog::Mailbox {
    std::mutex lock;
    int findAsked = 0;
    int openAsked = 0;
    std::optional<std::pair<std::vector<DeviceEntry>, std::string>> devices;
    int devicesFor = 0;
    std::optional<std::pair<DeviceOptions, std::string>> options;
    int optionsFor = 0;
};

namespace {
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

QComboBox* Combo(const char* name)
{
    auto* combo = new QComboBox();
    combo->setObjectName(name);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    combo->setMinimumWidth(220);
    return combo;
}
} // namespace

SourceDialog::SourceDialog(ScanEngine& engine, Hooks hooks, QWidget* parent)
    : QDialog(parent)
    , engine_(&engine)
    , hooks_(std::move(hooks))
    // Not make_shared: its type tag would be a unique symbol, which keeps
    // a library from ever being unloaded.
    , mailbox_(new Mailbox())
{
    setObjectName("SourceDialog");
    setWindowTitle("扫描");
    setModal(false);
    setWindowModality(Qt::NonModal);

    deviceCombo_ = Combo("deviceCombo");
    refreshButton_ = new QPushButton("刷新");
    refreshButton_->setObjectName("refreshButton");
    refreshButton_->setAutoDefault(false);
    statusLabel_ = new QLabel();
    statusLabel_->setObjectName("statusLabel");
    statusLabel_->setWordWrap(true);
    modeCombo_ = Combo("modeCombo");
    resolutionCombo_ = Combo("resolutionCombo");
    sourceCombo_ = Combo("sourceCombo");
    pageSizeCombo_ = Combo("pageSizeCombo");
    pageLabel_ = new QLabel();
    pageLabel_->setObjectName("pageLabel");
    progressBar_ = new QProgressBar();
    progressBar_->setObjectName("progressBar");
    progressBar_->setRange(0, 1000);
    progressBar_->setTextVisible(false);
    scanButton_ = new QPushButton("扫描");
    scanButton_->setObjectName("scanButton");
    scanButton_->setDefault(true);
    cancelButton_ = new QPushButton("取消");
    cancelButton_->setObjectName("cancelButton");
    cancelButton_->setAutoDefault(false);

    auto* deviceRow = new QHBoxLayout();
    deviceRow->addWidget(deviceCombo_, 1);
    deviceRow->addWidget(refreshButton_);
    auto* form = new QFormLayout();
    form->addRow("扫描仪：", deviceRow);
    form->addRow("", statusLabel_);
    form->addRow("颜色模式：", modeCombo_);
    form->addRow("分辨率（dpi）：", resolutionCombo_);
    sourceLabel_ = new QLabel("纸张来源：");
    form->addRow(sourceLabel_, sourceCombo_);
    form->addRow("页面大小：", pageSizeCombo_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(scanButton_);
    buttons->addWidget(cancelButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(pageLabel_);
    layout->addWidget(progressBar_);
    layout->addLayout(buttons);

    poll_ = new QTimer(this);
    poll_->setInterval(50);
    connect(poll_, &QTimer::timeout, this, [this] { Poll(); });
    connect(refreshButton_, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(deviceCombo_, &QComboBox::activated, this, [this] { OpenSelected(); });
    connect(scanButton_, &QPushButton::clicked, this, [this] { ScanClicked(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { CancelClicked(); });

    sourceLabel_->hide();
    sourceCombo_->hide();
    FindDevices();
}

SourceDialog::~SourceDialog() = default;

void SourceDialog::ShowOver()
{
    show();
    Centre();
    raise();
    activateWindow();
}

void SourceDialog::Centre()
{
    adjustSize();
    if (QWidget* owner = parentWidget()) {
        // move() places the frame, so the frames are what is centred.
        QRect area = frameGeometry();
        area.moveCenter(owner->frameGeometry().center());
        move(area.topLeft());
    }
    centredAt_ = pos();
}

void SourceDialog::Refresh()
{
    if (stage_ == Stage::Ready || stage_ == Stage::NoDevice)
        FindDevices();
}

void SourceDialog::FindDevices()
{
    if (!engine_)
        return;
    SetStage(Stage::Finding);
    int asked = 0;
    {
        std::lock_guard lock(mailbox_->lock);
        asked = ++mailbox_->findAsked;
    }
    engine_->Post([mailbox = mailbox_, asked](SaneSession& session) {
        std::string error;
        std::vector<DeviceEntry> devices;
        if (!session.ready)
            error = "无法初始化 SANE";
        else
            devices = ListDevices(session.api, error);
        std::lock_guard lock(mailbox->lock);
        mailbox->devices.emplace(std::move(devices), std::move(error));
        mailbox->devicesFor = asked;
    });
}

void SourceDialog::OpenSelected()
{
    if (!engine_ || deviceCombo_->currentIndex() < 0)
        return;
    const std::string name = deviceCombo_->currentData().toString().toStdString();
    if (stage_ != Stage::Finding && options_.name == name && stage_ == Stage::Ready)
        return;
    SetStage(Stage::Opening);
    int asked = 0;
    {
        std::lock_guard lock(mailbox_->lock);
        asked = ++mailbox_->openAsked;
    }
    engine_->Post([mailbox = mailbox_, asked, name](SaneSession& session) {
        DeviceOptions options;
        options.name = name;
        const std::optional<std::string> error = OpenDevice(session, name);
        if (!error)
            options = DescribeDevice(session.api, session.device.get(), name);
        std::lock_guard lock(mailbox->lock);
        mailbox->options.emplace(std::move(options), error.value_or(""));
        mailbox->optionsFor = asked;
    });
}

void SourceDialog::Poll()
{
    std::optional<std::pair<std::vector<DeviceEntry>, std::string>> devices;
    std::optional<std::pair<DeviceOptions, std::string>> options;
    {
        std::lock_guard lock(mailbox_->lock);
        // Only the answer to the latest question counts.
        if (mailbox_->devices && mailbox_->devicesFor == mailbox_->findAsked)
            devices = std::move(mailbox_->devices);
        mailbox_->devices.reset();
        if (mailbox_->options && mailbox_->optionsFor == mailbox_->openAsked)
            options = std::move(mailbox_->options);
        mailbox_->options.reset();
    }
    if (devices && stage_ == Stage::Finding)
        ShowDevices(std::move(devices->first), devices->second);
    if (options && stage_ == Stage::Opening)
        ShowOptions(options->first, options->second);

    if ((stage_ == Stage::Scanning || stage_ == Stage::Cancelling) && engine_) {
        const ScanProgress progress = engine_->Progress();
        if (progress.page > 0)
            pageLabel_->setText(QString("正在扫描第 %1 页").arg(progress.page));
        if (progress.permille < 0) {
            progressBar_->setRange(0, 0);
        } else {
            progressBar_->setRange(0, 1000);
            progressBar_->setValue(progress.permille);
        }
    }
}

void SourceDialog::ShowDevices(std::vector<DeviceEntry> devices, const std::string& error)
{
    deviceCombo_->clear();
    if (devices.empty()) {
        SetStage(Stage::NoDevice);
        SetStatus(error.empty() ? QString("未找到扫描仪") : "未找到扫描仪（" + Q(error) + "）");
        return;
    }
    const std::optional<ScanChoice> remembered = LoadScanChoice();
    int chosen = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        deviceCombo_->addItem(Q(devices[i].label), Q(devices[i].name));
        if (remembered && remembered->device == devices[i].name)
            chosen = static_cast<int>(i);
    }
    // A remembered device that is gone: the first one found.
    deviceCombo_->setCurrentIndex(chosen);
    OpenSelected();
}

void SourceDialog::ShowOptions(const DeviceOptions& options, const std::string& error)
{
    options_ = options;
    modeCombo_->clear();
    resolutionCombo_->clear();
    sourceCombo_->clear();
    pageSizeCombo_->clear();
    if (!error.empty()) {
        options_ = DeviceOptions {};
        SetStage(Stage::Ready);
        SetStatus("无法打开扫描仪：" + Q(error), true);
        scanButton_->setEnabled(false);
        return;
    }
    std::optional<ScanChoice> remembered = LoadScanChoice();
    if (remembered && remembered->device != options.name)
        remembered.reset();

    int mode = std::max(options.currentMode, 0);
    for (std::size_t i = 0; i < options.modes.size(); ++i) {
        modeCombo_->addItem(Q(ModeLabel(options.modes[i])));
        if (remembered && remembered->mode == options.modes[i])
            mode = static_cast<int>(i);
    }
    modeCombo_->setCurrentIndex(options.modes.empty() ? -1 : mode);

    int resolution = -1;
    for (std::size_t i = 0; i < options.resolutions.size(); ++i) {
        const int r = options.resolutions[i];
        resolutionCombo_->addItem(QString::number(r), r);
        if (r == options.currentResolution && (resolution < 0 || !remembered))
            resolution = static_cast<int>(i);
        if (remembered && remembered->resolution == r)
            resolution = static_cast<int>(i);
    }
    resolutionCombo_->setCurrentIndex(options.resolutions.empty() ? -1 : std::max(resolution, 0));

    int source = 0;
    for (std::size_t i = 0; i < options.sources.size(); ++i) {
        sourceCombo_->addItem(Q(SourceLabel(options.sources[i])), Q(options.sources[i]));
        if (options.sources[i] == options.currentSource && !remembered)
            source = static_cast<int>(i);
        if (remembered && remembered->source == options.sources[i])
            source = static_cast<int>(i);
    }
    sourceCombo_->setCurrentIndex(options.sources.empty() ? -1 : source);
    // Only a choice when there is one to make.
    sourceLabel_->setVisible(options.sources.size() > 1);
    sourceCombo_->setVisible(options.sources.size() > 1);

    int page = 0;
    for (std::size_t i = 0; i < options.pageSizes.size(); ++i) {
        pageSizeCombo_->addItem(
            Q(PageSizeLabel(options.pageSizes[i])), static_cast<int>(options.pageSizes[i]));
        if (options.pageSizes[i] == PageSize::WholeArea && !remembered)
            page = static_cast<int>(i);
        if (remembered && remembered->pageSize == options.pageSizes[i])
            page = static_cast<int>(i);
    }
    pageSizeCombo_->setCurrentIndex(page);
    SetStage(Stage::Ready);
    // Grown with the options: centred again, unless the user has moved it.
    if (pos() == centredAt_)
        Centre();
    else
        adjustSize();
}

ScanChoice SourceDialog::CurrentChoice() const
{
    ScanChoice choice;
    choice.device = options_.name;
    const int mode = modeCombo_->currentIndex();
    if (mode >= 0 && mode < static_cast<int>(options_.modes.size()))
        choice.mode = options_.modes[static_cast<std::size_t>(mode)];
    choice.resolution = resolutionCombo_->currentData().toInt();
    choice.source = sourceCombo_->currentData().toString().toStdString();
    choice.pageSize = static_cast<PageSize>(pageSizeCombo_->currentData().toInt());
    return choice;
}

void SourceDialog::ScanClicked()
{
    if (stage_ != Stage::Ready || options_.name.empty())
        return;
    const ScanChoice choice = CurrentChoice();
    SaveScanChoice(choice);
    SetStage(Stage::Scanning);
    pageLabel_->setText("正在扫描第 1 页");
    progressBar_->setRange(0, 1000);
    progressBar_->setValue(0);
    hooks_.scan(choice);
}

void SourceDialog::CancelClicked()
{
    switch (stage_) {
    case Stage::Scanning:
        SetStage(Stage::Cancelling);
        hooks_.cancel();
        break;
    case Stage::Cancelling:
        break;
    case Stage::Finished:
        close();
        break;
    default:
        close();
        break;
    }
}

void SourceDialog::closeEvent(QCloseEvent* event)
{
    switch (stage_) {
    case Stage::Finished:
        event->accept();
        break;
    case Stage::Scanning:
    case Stage::Cancelling:
        // Stopped first; the source closes the dialog when the batch ends.
        CancelClicked();
        event->ignore();
        break;
    default:
        event->accept();
        if (!closing_) {
            closing_ = true;
            hooks_.close();
        }
        break;
    }
}

void SourceDialog::ScanFailed(const std::string& error)
{
    if (stage_ == Stage::Finished)
        return;
    SetStage(Stage::Ready);
    SetStatus(Q(error), true);
}

void SourceDialog::EndWithError(const std::string& error, int pagesDone)
{
    // The source and its engine are about to go.
    engine_ = nullptr;
    hooks_ = Hooks {};
    SetStage(Stage::Finished);
    SetStatus(Q(error), true);
    pageLabel_->setText(QString("已扫描 %1 页，已放入图片列表").arg(pagesDone));
    pageLabel_->show();
    cancelButton_->setText("关闭");
    setAttribute(Qt::WA_DeleteOnClose);
}

void SourceDialog::SetStatus(const QString& text, bool error)
{
    statusLabel_->setText(text);
    statusLabel_->setStyleSheet(error ? "color: #b00020;" : "");
    statusLabel_->setVisible(!text.isEmpty());
}

void SourceDialog::SetStage(Stage stage)
{
    stage_ = stage;
    const bool ready = stage == Stage::Ready;
    const bool scanning = stage == Stage::Scanning || stage == Stage::Cancelling;
    deviceCombo_->setEnabled(ready);
    refreshButton_->setEnabled(ready || stage == Stage::NoDevice);
    for (QComboBox* combo : { modeCombo_, resolutionCombo_, sourceCombo_, pageSizeCombo_ })
        combo->setEnabled(ready && combo->count() > 0);
    scanButton_->setEnabled(ready && !options_.name.empty());
    cancelButton_->setEnabled(stage != Stage::Cancelling);
    pageLabel_->setVisible(scanning || stage == Stage::Finished);
    progressBar_->setVisible(scanning);
    switch (stage) {
    case Stage::Finding:
        SetStatus("正在查找扫描仪…");
        break;
    case Stage::Opening:
        SetStatus("正在打开扫描仪…");
        break;
    case Stage::NoDevice:
        SetStatus("未找到扫描仪");
        break;
    case Stage::Cancelling:
        SetStatus("正在取消…");
        break;
    case Stage::Ready:
    case Stage::Scanning:
        SetStatus("");
        break;
    case Stage::Finished:
        break;
    }
    const bool waiting = stage == Stage::Finding || stage == Stage::Opening || scanning;
    if (waiting && !poll_->isActive())
        poll_->start();
    else if (!waiting)
        poll_->stop();
}

} // namespace dsm
