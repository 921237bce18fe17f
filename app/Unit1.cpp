#include "Unit1.h"

#include "JpegImage.h"
#include "UlvoTwain.h"

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Image.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <memory>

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
    TJPEGImage jpeg;
    jpeg.ReadJpegFile(OpenDialog1->FileName);
    TBitmap bitmap;
    jpeg.CopyToBitmap(bitmap);
    AppendPicture(&bitmap);
}

void TForm1::Button2Click(QObject*)
{
    if (PictureCount == 0)
        return;

    // Measure. Each part shares its entry's pixels; nothing is encoded. The
    // sums are 64-bit: heights of many pictures can pass 2^31.
    std::vector<std::unique_ptr<TJPEGImage>> parts;
    parts.reserve(static_cast<std::size_t>(PictureCount));
    std::int64_t width = 0;
    std::int64_t height = 0;
    for (std::int32_t i = 1; i <= PictureCount; ++i) {
        auto part = std::make_unique<TJPEGImage>();
        part->TakeBitmap(Pictures[static_cast<std::size_t>(i - 1)]->Picture());
        width = std::max<std::int64_t>(width, part->Width());
        height += part->Height();
        parts.push_back(std::move(part));
    }
    // A picture without pixels has nothing to join.
    if (width == 0 || height == 0)
        width = height = 0;
    // Pictures JPEG or the machine cannot hold fail here, before anything
    // large is made or the user is asked for a name.
    TJPEGImage::CheckEncodable(width, height);
    pixelmemory::CheckAvailable(
        TBitmap::StrideFor(static_cast<int>(width), 24) * static_cast<std::size_t>(height));
    const int W = static_cast<int>(width);
    const int H = static_cast<int>(height);

    auto output = std::make_unique<TJPEGImage>();
    TBitmap joined;
    joined.SetPixelFormat(TPixelFormat::pf24bit);
    joined.SetWidth(W);
    joined.SetHeight(H);

    // Each picture goes at its place; only the margins beside it are painted
    // white, so no pixel is written twice.
    TCanvas canvas = joined.Canvas();
    int y = 0;
    for (const auto& part : parts) {
        if (joined.Empty())
            break;
        TBitmap picture;
        part->CopyToBitmap(picture);
        const int x = (W - picture.Width()) / 2;
        const int bottom = y + part->Height();
        canvas.FillRect({ 0, y, x, bottom }, clWhite);
        canvas.FillRect({ x + picture.Width(), y, W, bottom }, clWhite);
        canvas.Draw(x, y, picture);
        y = bottom;
    }

    output->TakeBitmap(joined);
    if (SaveDialog1->Execute())
        output->WriteJpegFile(SaveDialog1->FileName);

    output.reset();
    joined.Clear();
    parts.clear();
    Application->Terminate();
}

void TForm1::Button6Click(QObject*)
{
    // The scan itself runs later, driven by the source's messages to this
    // window; its pictures arrive through UlvoTwain1Captrue.
    UlvoTwain1->Acquire(true);
}

void TForm1::UlvoTwain1Captrue(TComponent*, TBitmap* bmp)
{
    AppendPicture(bmp);
}
