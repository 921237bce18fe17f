#include "dsm/SourceDialog.h"

#include "dsm/Labels.h"
#include "dsm/SourceSettings.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace dsm {

namespace {
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

QComboBox* Combo(const char* name)
{
    auto* combo = new QComboBox();
    combo->setObjectName(name);
    // As wide whatever it holds: the dialog never changes size with the
    // device.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(24);
    return combo;
}
} // namespace

void NewsRelay::Attach(SourceDialog* dialog)
{
    std::lock_guard lock(lock_);
    dialog_ = dialog;
}

void NewsRelay::Detach(const SourceDialog* dialog)
{
    std::lock_guard lock(lock_);
    if (dialog_ == dialog)
        dialog_ = nullptr;
}

void NewsRelay::Tell()
{
    std::lock_guard lock(lock_);
    if (dialog_)
        dialog_->NewsArrived();
}

SourceDialog::SourceDialog(
    WorkerClient& worker, std::shared_ptr<NewsRelay> news, Hooks hooks, QWidget* parent)
    : QDialog(parent)
    , worker_(&worker)
    , news_(std::move(news))
    , hooks_(std::move(hooks))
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
    // The worker's and a scanner server's words are shown, never rendered.
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setWordWrap(true);
    statusLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Beside the buttons, with room for three lines, never more: a long
    // message neither grows the dialog nor moves a button.
    statusLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    statusLabel_->setFixedHeight(3 * statusLabel_->fontMetrics().lineSpacing() + 2);
    modeCombo_ = Combo("modeCombo");
    resolutionCombo_ = Combo("resolutionCombo");
    sourceCombo_ = Combo("sourceCombo");
    pageSizeCombo_ = Combo("pageSizeCombo");
    pageLabel_ = new QLabel();
    pageLabel_->setObjectName("pageLabel");
    pageLabel_->setTextFormat(Qt::PlainText);
    pageLabel_->setFixedHeight(pageLabel_->fontMetrics().lineSpacing() + 2);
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
    form->addRow("颜色模式：", modeCombo_);
    form->addRow("分辨率（dpi）：", resolutionCombo_);
    sourceLabel_ = new QLabel("纸张来源：");
    form->addRow(sourceLabel_, sourceCombo_);
    form->addRow("页面大小：", pageSizeCombo_);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(statusLabel_, 1);
    buttons->addWidget(scanButton_);
    buttons->addWidget(cancelButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(pageLabel_);
    layout->addWidget(progressBar_);
    layout->addLayout(buttons);

    // The progress line keeps its room while it is hidden.
    for (QWidget* reserved : { static_cast<QWidget*>(pageLabel_), static_cast<QWidget*>(progressBar_) }) {
        QSizePolicy policy = reserved->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        reserved->setSizePolicy(policy);
    }
    progressBar_->setFocusPolicy(Qt::NoFocus);
    setTabOrder(deviceCombo_, refreshButton_);
    setTabOrder(refreshButton_, modeCombo_);
    setTabOrder(modeCombo_, resolutionCombo_);
    setTabOrder(resolutionCombo_, sourceCombo_);
    setTabOrder(sourceCombo_, pageSizeCombo_);
    setTabOrder(pageSizeCombo_, scanButton_);
    setTabOrder(scanButton_, cancelButton_);

    connect(refreshButton_, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(deviceCombo_, &QComboBox::activated, this, [this] {
        // Another device: its own remembered settings, or its defaults.
        wanted_.reset();
        OpenSelected();
    });
    connect(modeCombo_, &QComboBox::activated, this, [this] { ApplySelected(); });
    connect(sourceCombo_, &QComboBox::activated, this, [this] { ApplySelected(); });
    connect(scanButton_, &QPushButton::clicked, this, [this] { ScanClicked(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { CancelClicked(); });

    news_->Attach(this);
    worker_->AllowQuestions(true);
    FindDevices();
    // One size in every state and for every device.
    adjustSize();
    setFixedSize(size());
}

SourceDialog::~SourceDialog()
{
    news_->Detach(this);
    CloseQuestion();
    if (worker_)
        worker_->AllowQuestions(false);
}

void SourceDialog::ShowOver()
{
    show();
    Centre();
    raise();
    activateWindow();
}

void SourceDialog::Centre()
{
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
    if (stage_ == Stage::Ready || stage_ == Stage::Applying || stage_ == Stage::NoDevice) {
        // The device and settings in front of the user come back when the
        // device is still there.
        if (stage_ != Stage::NoDevice && !options_.name.empty())
            wanted_ = CurrentChoice();
        // A search of its own, by a new worker.
        SetStage(Stage::Finding);
        devicesAsked_ = worker_ ? worker_->FindDevices(true) : 0;
    }
}

void SourceDialog::FindDevices()
{
    if (!worker_)
        return;
    SetStage(Stage::Finding);
    // The search the source made when it opened.
    devicesAsked_ = worker_->FindDevices(false);
}

void SourceDialog::OpenSelected()
{
    if (!worker_ || deviceCombo_->currentIndex() < 0)
        return;
    const std::string name = deviceCombo_->currentData().toString().toStdString();
    if (stage_ != Stage::Finding && options_.name == name && stage_ == Stage::Ready)
        return;
    SetStage(Stage::Opening);
    optionsAsked_ = worker_->OpenDevice(name);
}

void SourceDialog::ApplySelected()
{
    if (!worker_ || (stage_ != Stage::Ready && stage_ != Stage::Applying) || options_.name.empty())
        return;
    const ScanChoice choice = CurrentChoice();
    const bool sameSource = choice.source == options_.currentSource;
    const bool sameMode = options_.currentMode >= 0
        && options_.currentMode < static_cast<int>(options_.modes.size())
        && options_.modes[static_cast<std::size_t>(options_.currentMode)] == choice.mode;
    if (sameSource && sameMode)
        return;
    // The device offers other resolutions with another source or mode: it
    // is set and read again, and the user's other choices kept where they
    // are still offered.
    wanted_ = choice;
    SetStage(Stage::Applying);
    optionsAsked_ = worker_->Apply(choice);
}

void SourceDialog::reject()
{
    // Esc ends the session as 取消 and the close box do.
    CancelClicked();
}

bool SourceDialog::StopForMerge()
{
    if (stage_ != Stage::Scanning && stage_ != Stage::Cancelling)
        return false;
    if (stage_ == Stage::Scanning)
        CancelClicked();
    return true;
}

void SourceDialog::NewsArrived()
{
    if (newsQueued_.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            newsQueued_ = false;
            TakeNews();
        },
        Qt::QueuedConnection);
}

bool SourceDialog::Waits(Stage stage)
{
    return stage == Stage::Finding || stage == Stage::Opening || stage == Stage::Applying
        || stage == Stage::Scanning || stage == Stage::Cancelling;
}

void SourceDialog::TakeNews()
{
    // Taken only while the dialog waits for the worker.
    if (!worker_ || !Waits(stage_))
        return;
    // One question at a time, and only while the worker still waits for it.
    const std::optional<Question> question = worker_->PendingQuestion();
    if (ask_ && (!question || question->id != askedId_))
        CloseQuestion();
    if (!ask_ && question)
        AskForPassword(*question);

    // Only the answer to the latest question counts.
    std::optional<DevicesAnswer> devices = worker_->TakeDevices(devicesAsked_);
    std::optional<OptionsAnswer> options = worker_->TakeOptions(optionsAsked_);
    if (devices && stage_ == Stage::Finding)
        ShowDevices(std::move(devices->devices), devices->error);
    if (options && (stage_ == Stage::Opening || stage_ == Stage::Applying)) {
        // What the user has picked meanwhile is what is kept.
        if (stage_ == Stage::Applying)
            wanted_ = CurrentChoice();
        ShowOptions(options->options, options->error);
    }
    if (stage_ == Stage::Scanning || stage_ == Stage::Cancelling) {
        const ScanProgress progress = worker_->Progress();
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

void SourceDialog::AskForPassword(const Question& question)
{
    // SANE adds "$MD5$" and a challenge to the name of what is asked for.
    const QString what = Q(question.resource.substr(0, question.resource.find('$')));
    auto* ask = new QDialog(this);
    ask->setObjectName("passwordDialog");
    ask->setWindowTitle("扫描仪需要密码");
    auto* user = new QLineEdit();
    user->setObjectName("userEdit");
    auto* password = new QLineEdit();
    password->setObjectName("passwordEdit");
    password->setEchoMode(QLineEdit::Password);
    auto* text = new QLabel("使用扫描仪 " + what + " 需要用户名和密码：");
    text->setObjectName("questionLabel");
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    auto* form = new QFormLayout();
    form->addRow("用户名：", user);
    form->addRow("密码：", password);
    auto* buttons = new QDialogButtonBox();
    buttons->addButton("确定", QDialogButtonBox::AcceptRole);
    buttons->addButton("取消", QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, ask, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, ask, &QDialog::reject);
    auto* layout = new QVBoxLayout(ask);
    layout->addWidget(text);
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(ask, &QDialog::finished, this, [this, ask, user, password](int result) {
        const std::string given = user->text().toStdString();
        const std::string secret = password->text().toStdString();
        password->clear();
        ask_ = nullptr;
        ask->deleteLater();
        if (worker_)
            worker_->Answer(askedId_, result == QDialog::Accepted, given, secret);
    });
    ask_ = ask;
    askedId_ = question.id;
    // Modal to this dialog and its window, without a loop of its own: the
    // session may end, and this dialog go, while the question is open.
    ask->open();
}

void SourceDialog::CloseQuestion()
{
    QDialog* ask = ask_.data();
    if (!ask)
        return;
    ask_ = nullptr;
    // Its answer is no longer wanted.
    QObject::disconnect(ask, nullptr, this, nullptr);
    if (auto* password = ask->findChild<QLineEdit*>("passwordEdit"))
        password->clear();
    ask->hide();
    ask->deleteLater();
    if (worker_)
        worker_->Answer(askedId_, false, std::string(), std::string());
}

void SourceDialog::hideEvent(QHideEvent* event)
{
    // Hidden by the source, its session over; not when minimised.
    if (!event->spontaneous())
        CloseQuestion();
    QDialog::hideEvent(event);
}

void SourceDialog::ShowDevices(std::vector<DeviceEntry> devices, const std::string& error)
{
    deviceCombo_->clear();
    if (devices.empty()) {
        SetStage(Stage::NoDevice);
        SetStatus(error.empty() ? QString("未找到扫描仪") : "未找到扫描仪（" + Q(error) + "）");
        return;
    }
    const std::optional<ScanChoice> remembered = wanted_ ? wanted_ : LoadScanChoice();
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
    const bool applied = stage_ == Stage::Applying;
    options_ = options;
    modeCombo_->clear();
    resolutionCombo_->clear();
    sourceCombo_->clear();
    pageSizeCombo_->clear();
    // A device that refused a source or mode is still described as it is.
    if (!error.empty() && !(applied && !options.modes.empty())) {
        options_ = DeviceOptions {};
        wanted_.reset();
        SetStage(Stage::Ready);
        SetStatus("无法打开扫描仪：" + Q(error), true);
        scanButton_->setEnabled(false);
        return;
    }
    std::optional<ScanChoice> remembered = wanted_ ? wanted_ : LoadScanChoice();
    wanted_.reset();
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
        if (r == options.currentResolution && !remembered)
            resolution = static_cast<int>(i);
        // The user's resolution, or the nearest one the device still has.
        if (remembered && remembered->resolution > 0
            && (resolution < 0
                || std::abs(r - remembered->resolution)
                    < std::abs(options.resolutions[static_cast<std::size_t>(resolution)] - remembered->resolution)))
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
    if (applied && !error.empty()) {
        SetStatus(Q(error), true);
        return;
    }
    // Settings brought back that the device does not have set yet: set, so
    // that what it offers is what goes with them (once: an answer to that
    // is shown as it is).
    if (!applied && remembered)
        ApplySelected();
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
    // While the device is read again the choice stands: scanning sets it
    // whole.
    if ((stage_ != Stage::Ready && stage_ != Stage::Applying) || options_.name.empty())
        return;
    const ScanChoice choice = CurrentChoice();
    SetStage(Stage::Scanning);
    pageLabel_->setText("正在扫描第 1 页");
    progressBar_->setRange(0, 1000);
    progressBar_->setValue(0);
    hooks_.scan(choice);
    // Remembered once the scanner has its request: writing the settings
    // waits for the disk.
    SaveScanChoice(choice);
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
    // The source and its worker are about to go.
    CloseQuestion();
    worker_->AllowQuestions(false);
    worker_ = nullptr;
    news_->Detach(this);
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
    // A tooltip that looks like markup is rendered as such: this one is
    // always the text itself.
    statusLabel_->setToolTip(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
}

void SourceDialog::SetStage(Stage stage)
{
    stage_ = stage;
    // Reading the device again after a change of source or mode leaves
    // every choice open.
    const bool ready = stage == Stage::Ready || stage == Stage::Applying;
    const bool scanning = stage == Stage::Scanning || stage == Stage::Cancelling;
    deviceCombo_->setEnabled(ready);
    refreshButton_->setEnabled(ready || stage == Stage::NoDevice);
    for (QComboBox* combo : { modeCombo_, resolutionCombo_, pageSizeCombo_ })
        combo->setEnabled(ready && combo->count() > 0);
    // Only a choice when there is one to make.
    sourceCombo_->setEnabled(ready && sourceCombo_->count() > 1);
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
    case Stage::Applying:
        SetStatus("正在读取扫描仪设置…");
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
    if (Waits(stage)) {
        // What was asked may be answered already (the opening's search
        // done, or no worker to be had), with no news to come.
        NewsArrived();
    } else {
        // Nothing is asked of the worker now: no question of its stands.
        CloseQuestion();
    }
}

} // namespace dsm
