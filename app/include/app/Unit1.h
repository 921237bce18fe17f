#pragma once

#include "platform/Bitmap.h"
#include "platform/Component.h"

#include <cstdint>
#include <string>
#include <vector>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFrame;
class QLabel;
class QPushButton;
class TImage;
class TOpenDialog;
class TSaveDialog;
class TUlvoTwain;
class TComponent;

// The main window.
class TForm1 : public TForm {
    Q_OBJECT
public:
    explicit TForm1(TComponent* owner = nullptr);
    ~TForm1() override;

    QPushButton* Button1;
    TOpenDialog* OpenDialog1;
    QPushButton* Button3;
    QPushButton* Button4;
    QPushButton* Button5;
    QLabel* Label1;
    QPushButton* Button2;
    TSaveDialog* SaveDialog1;
    QPushButton* Button6;
    TUlvoTwain* UlvoTwain1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QFrame* Panel1;
    TImage* Image1;

    void Button1Click(QObject* Sender);
    void FormCreate(QObject* Sender);
    void Button3Click(QObject* Sender);
    void Button4Click(QObject* Sender);
    void Button5Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void UlvoTwain1Captrue(TComponent* Sender, TBitmap* bmp);
    void Button6Click(QObject* Sender);

    // Adds a copy of `source` (none: an empty picture) at the end of the list
    // and shows it.
    void AppendPicture(const TBitmap* source);

    // Reads, decodes and appends one JPEG file (a full path), as
    // 从文件导入图片 does with the file chosen; raises what the reading raises.
    void ImportFile(const std::string& path);
    // Each file in order as ImportFile does, each failure shown by the error
    // box without stopping the others: the files of a drop.
    void ImportFiles(const std::vector<std::string>& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void AddKeys();
    bool dragHasFiles_ = false;
    void ShowCurrent();
    void ShowCounts();
};

// The collected pictures, in the order collected; entry i - 1 holds picture i.
extern std::vector<TImage*> Pictures;
extern std::int32_t PictureCount;
// The number (from 1) of the picture shown; 0 when the list is empty.
extern std::int32_t CurrentNumber;
extern TForm1* Form1;

// "图片合并工具", the application's and the window's title.
extern const char* const kAppTitle;
