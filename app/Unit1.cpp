#include "app/Unit1.h"

#include "imaging/Join.h"
#include "imaging/JpegImage.h"
#include "scanner/UlvoTwain.h"

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Image.h"

#include <QApplication>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>

std::vector<TImage*> Pictures;
std::int32_t PictureCount = 0;
std::int32_t CurrentNumber = 0;
TForm1* Form1 = nullptr;
const char* const kAppTitle = "图片合并工具";

namespace {
QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, QRect geometry)
{
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(name);
    button->setGeometry(geometry);
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

// Labels size themselves to their text, keeping their place and height.
void SetLabelText(QLabel* label, const QString& text)
{
    label->setText(text);
    label->resize(label->fontMetrics().horizontalAdvance(text), label->height());
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, QRect geometry)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetLabelText(label, QString::fromUtf8(text));
    return label;
}
// The busy cursor for as long as it lives, so the window never looks hung.
class BusyCursor {
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// Encodes a join on a thread of its own. Leaving the scope without asking for
// the stream cancels the work and waits for the thread.
class BackgroundJoin {
public:
    BackgroundJoin(std::vector<TBitmap> pictures, const JoinLayout& layout)
    {
        auto rows = std::make_shared<BitmapRows>(std::move(pictures), layout);
        result_ = std::async(std::launch::async,
            [rows, layout, this] { return EncodeJoinedToMemory(layout, *rows, &cancel_); });
    }
    ~BackgroundJoin()
    {
        cancel_ = true;
        if (result_.valid())
            result_.wait();
    }
    BackgroundJoin(const BackgroundJoin&) = delete;
    BackgroundJoin& operator=(const BackgroundJoin&) = delete;

    // Waits for the whole stream; raises what the encoder raised.
    const EncodedStream& Stream()
    {
        if (result_.valid())
            stream_ = result_.get();
        return stream_;
    }

private:
    std::atomic<bool> cancel_ { false };
    std::future<EncodedStream> result_;
    EncodedStream stream_;
};

// The local files of a drop, in the order given. Folders, other computers'
// files, other addresses and text are left out.
std::vector<std::string> DroppedFiles(const QMimeData* data)
{
    std::vector<std::string> files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile() || !(url.host().isEmpty() || url.host() == "localhost"))
            continue;
        const QString path = url.toLocalFile();
        if (!path.startsWith('/') || QFileInfo(path).isDir())
            continue;
        files.push_back(QFile::encodeName(path).toStdString());
    }
    return files;
}

// Whether the window can take a drop now: a copy offered, and no dialog or
// error box waiting for an answer. A drop is always taken as a copy, so that
// the file manager never removes what was moved onto the window.
bool TakeAsCopy(QDropEvent* event, bool hasFiles)
{
    if (!hasFiles || QApplication::activeModalWidget() || !(event->possibleActions() & Qt::CopyAction)) {
        event->ignore();
        return false;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
}
} // namespace

TForm1::TForm1(TComponent* owner)
    : TForm(owner)
{
    if (!Form1)
        Form1 = this;
    setObjectName("Form1");
    setWindowTitle(QString::fromUtf8(kAppTitle));
    // A fixed dialog frame: close box only, no resizing.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint
        | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(331, 565);

    QFont font;
    font.setFamilies({ "MS Sans Serif", "WenQuanYi Micro Hei" });
    font.setPixelSize(11);
    setFont(font);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    pal.setColor(QPalette::WindowText, pal.color(QPalette::Active, QPalette::WindowText));
    setPalette(pal);
    setAutoFillBackground(true);

    Button1 = MakeButton(this, "Button1", "从文件导入图片", { 8, 464, 153, 41 });
    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->DefaultExt = "jpg";
    OpenDialog1->Filter = "JPEG File|*.jpg";
    OpenDialog1->Options = ofHideReadOnly | ofEnableSizing;
    Button3 = MakeButton(this, "Button3", "显示前一图片", { 8, 416, 153, 41 });
    Button4 = MakeButton(this, "Button4", "显示后一图片", { 168, 416, 153, 41 });
    Button5 = MakeButton(this, "Button5", "移除当前图片", { 8, 512, 153, 41 });
    Label1 = MakeLabel(this, "Label1", "Label1", { 120, 8, 32, 13 });
    Button2 = MakeButton(this, "Button2", "生成合并图片", { 168, 512, 153, 41 });
    SaveDialog1 = new TSaveDialog(this);
    SaveDialog1->DefaultExt = "jpg";
    SaveDialog1->Options = ofHideReadOnly | ofEnableSizing;
    Button6 = MakeButton(this, "Button6", "从扫描仪导入图片", { 168, 464, 153, 41 });
    UlvoTwain1 = new TUlvoTwain(this);
    UlvoTwain1->AutoFeed = false;
    UlvoTwain1->TransferType = doNativeTransfer;
    // Raised from inside the window's message handling: an error ends this
    // handler, is shown, and the component goes on with the next image.
    UlvoTwain1->OnCaptrue
        = [this](TComponent* Sender, TBitmap* bmp) { RunHandler([&] { UlvoTwain1Captrue(Sender, bmp); }); };
    Label2 = MakeLabel(this, "Label2", "2", { 288, 8, 6, 13 });
    Label3 = MakeLabel(this, "Label3", "已经导入图片数：", { 8, 8, 105, 13 });
    Label4 = MakeLabel(this, "Label4", "当前显示图片编号：", { 168, 8, 121, 13 });

    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(8, 24, 313, 385);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    QPalette white = Panel1->palette();
    white.setColor(QPalette::Window, Qt::white);
    Panel1->setPalette(white);
    Panel1->setAutoFillBackground(true);
    Panel1->setFocusPolicy(Qt::NoFocus);

    Image1 = new TImage(Panel1);
    Image1->setObjectName("Image1");
    Image1->setGeometry(1, 1, 311, 383);

    setTabOrder(Button1, Button3);
    setTabOrder(Button3, Button4);
    setTabOrder(Button4, Button5);
    setTabOrder(Button5, Button2);
    setTabOrder(Button2, Button6);
    setTabOrder(Button6, Panel1);

    connect(Button1, &QPushButton::clicked, this, [this] { RunHandler([this] { Button1Click(Button1); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { RunHandler([this] { Button2Click(Button2); }); });
    connect(Button6, &QPushButton::clicked, this, [this] { RunHandler([this] { Button6Click(Button6); }); });
    connect(Button3, &QPushButton::clicked, this, [this] { RunHandler([this] { Button3Click(Button3); }); });
    connect(Button4, &QPushButton::clicked, this, [this] { RunHandler([this] { Button4Click(Button4); }); });
    connect(Button5, &QPushButton::clicked, this, [this] { RunHandler([this] { Button5Click(Button5); }); });

    AddKeys();
    setAcceptDrops(true);

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    Button1->setFocus();

    RunHandler([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    // The holders go with the window; the list must not outlive them.
    Pictures.clear();
    PictureCount = 0;
    CurrentNumber = 0;
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::AddKeys()
{
    // A key presses its button, so it does what the button does and refuses
    // what the button refuses. Only browsing repeats while the key is held.
    const struct {
        QPushButton* button;
        std::vector<QKeySequence> keys;
        const char* tip;
    } bindings[] = {
        { Button3, { QKeySequence(Qt::Key_Left), QKeySequence(Qt::Key_PageUp) }, "快捷键：← 或 Page Up" },
        { Button4, { QKeySequence(Qt::Key_Right), QKeySequence(Qt::Key_PageDown) },
            "快捷键：→ 或 Page Down" },
        { Button1, { QKeySequence(Qt::CTRL | Qt::Key_O) }, "快捷键：Ctrl+O\n也可以把 JPEG 文件拖到窗口里" },
        { Button6, { QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O) }, "快捷键：Ctrl+Shift+O" },
        { Button5, { QKeySequence(Qt::Key_Delete) }, "快捷键：Delete" },
        { Button2, { QKeySequence(Qt::CTRL | Qt::Key_S) }, "快捷键：Ctrl+S" },
    };
    for (const auto& binding : bindings) {
        QPushButton* button = binding.button;
        button->setToolTip(QString::fromUtf8(binding.tip));
        for (const QKeySequence& key : binding.keys) {
            auto* shortcut = new QShortcut(key, this);
            shortcut->setAutoRepeat(button == Button3 || button == Button4);
            connect(shortcut, &QShortcut::activated, button, [button] { button->click(); });
        }
    }
}

void TForm1::dragEnterEvent(QDragEnterEvent* event)
{
    // Looked at once per drag: a move comes with every step of the mouse.
    dragHasFiles_ = !DroppedFiles(event->mimeData()).empty();
    TakeAsCopy(event, dragHasFiles_);
}

void TForm1::dragMoveEvent(QDragMoveEvent* event)
{
    TakeAsCopy(event, dragHasFiles_);
}

void TForm1::dropEvent(QDropEvent* event)
{
    std::vector<std::string> files = DroppedFiles(event->mimeData());
    if (!TakeAsCopy(event, !files.empty()))
        return;
    // Imported once the drop is over, so that the file manager is not kept
    // waiting behind an error box.
    QMetaObject::invokeMethod(
        this, [this, files = std::move(files)] { ImportFiles(files); }, Qt::QueuedConnection);
}

void TForm1::FormCreate(QObject*)
{
    PictureCount = 0;
    CurrentNumber = 0;
    ShowCounts();
}

void TForm1::ShowCounts()
{
    SetLabelText(Label1, QString::number(PictureCount));
    SetLabelText(Label2, QString::number(CurrentNumber));
}

void TForm1::ShowCurrent()
{
    if (CurrentNumber >= 1 && CurrentNumber <= PictureCount)
        Image1->SetPicture(Pictures[static_cast<std::size_t>(CurrentNumber - 1)]->Picture());
    else
        Image1->ClearPicture();
}

void TForm1::AppendPicture(const TBitmap* source)
{
    // Everything that can fail happens before the list changes.
    auto* holder = new TImage(this);
    holder->hide();
    if (source)
        holder->SetPicture(*source);
    try {
        Pictures.reserve(Pictures.size() + 1);
    } catch (...) {
        delete holder;
        throw;
    }
    ++PictureCount;
    Pictures.push_back(holder);
    CurrentNumber = PictureCount;
    ShowCurrent();
    ShowCounts();
}

void TForm1::Button3Click(QObject*)
{
    if (CurrentNumber < 2)
        return;
    --CurrentNumber;
    ShowCurrent();
    ShowCounts();
}

void TForm1::Button4Click(QObject*)
{
    if (CurrentNumber >= PictureCount)
        return;
    ++CurrentNumber;
    ShowCurrent();
    ShowCounts();
}

void TForm1::Button5Click(QObject*)
{
    if (PictureCount == 0)
        return;
    // The holders keep their places; the pictures behind the shown one move
    // down, sharing their pixels.
    for (std::int32_t k = CurrentNumber + 1; k <= PictureCount; ++k)
        Pictures[static_cast<std::size_t>(k - 2)]->SetPicture(
            Pictures[static_cast<std::size_t>(k - 1)]->Picture());
    --PictureCount;
    delete Pictures.back();
    Pictures.pop_back();
    if (PictureCount == 0)
        CurrentNumber = 0;
    else
        CurrentNumber = std::max(CurrentNumber - 1, 1);
    ShowCurrent();
    ShowCounts();
}

void TForm1::Button1Click(QObject*)
{
    if (!OpenDialog1->Execute())
        return;
    ImportFile(OpenDialog1->FileName);
}

void TForm1::ImportFile(const std::string& path)
{
    const BusyCursor busy;
    TJPEGImage jpeg;
    jpeg.ReadJpegFile(path);
    TBitmap bitmap;
    jpeg.CopyToBitmap(bitmap);
    AppendPicture(&bitmap);
}

void TForm1::ImportFiles(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
        RunHandler([&] { ImportFile(path); });
}

void TForm1::Button2Click(QObject*)
{
    // A scan still running ends first, as 取消 ends it, and the pages it
    // finished join the list before anything is merged.
    static bool waitingForScan = false;
    if (waitingForScan)
        return;
    if (UlvoTwain1->StopBatch()) {
        waitingForScan = true;
        const QPointer<TForm1> self(this);
        while (self && UlvoTwain1->SessionOpen() && isVisible())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        waitingForScan = false;
        // The window closed meanwhile: the program ends without saving.
        if (!self || !isVisible())
            return;
    }
    if (PictureCount == 0)
        return;
    std::optional<BusyCursor> busy(std::in_place);

    // Measure. Each part shares its entry's pixels; nothing is encoded. The
    // sums are 64-bit: heights of many pictures can pass 2^31.
    std::vector<TBitmap> parts;
    std::vector<JoinSize> sizes;
    parts.reserve(static_cast<std::size_t>(PictureCount));
    sizes.reserve(static_cast<std::size_t>(PictureCount));
    for (std::int32_t i = 1; i <= PictureCount; ++i) {
        TJPEGImage part;
        part.TakeBitmap(Pictures[static_cast<std::size_t>(i - 1)]->Picture());
        sizes.push_back({ part.Width(), part.Height() });
        TBitmap picture;
        part.CopyToBitmap(picture);
        parts.push_back(std::move(picture));
    }
    const JoinLayout layout = MeasureJoin(sizes);
    // Pictures JPEG or the machine cannot hold fail here, before anything
    // large is made or the user is asked for a name. The encoded file never
    // needs more than the joined picture's own pixels would.
    TJPEGImage::CheckEncodable(layout.width, layout.height);
    pixelmemory::CheckAvailable(
        TBitmap::StrideFor(static_cast<int>(layout.width), 24) * static_cast<std::size_t>(layout.height));

    // The joined picture is encoded band by band straight from the pictures
    // while the user picks a name; nothing is written before a name is given,
    // and a cancel drops the work.
    BackgroundJoin join(std::move(parts), layout);
    busy.reset();
    const bool confirmed = SaveDialog1->Execute();
    if (confirmed) {
        busy.emplace();
        TJPEGImage output;
        output.ReadJpegStream(join.Stream().data, join.Stream().size);
        output.WriteJpegFile(SaveDialog1->FileName);
    }
    Application->Terminate();
}

void TForm1::Button6Click(QObject*)
{
    // A scan session already open: its window comes to the front.
    if (UlvoTwain1->SessionOpen()) {
        for (QWidget* window : findChildren<QWidget*>()) {
            if (window->isWindow() && window->isVisible()) {
                window->raise();
                window->activateWindow();
            }
        }
        return;
    }
    // The scan itself runs later, driven by the source's messages to this
    // window; its pictures arrive through UlvoTwain1Captrue.
    UlvoTwain1->Acquire(true);
}

void TForm1::UlvoTwain1Captrue(TComponent*, TBitmap* bmp)
{
    AppendPicture(bmp);
}
