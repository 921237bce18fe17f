// What a desktop user expects around the six buttons: files dropped on the
// window, and keys that press the buttons.
#include "support/WindowDriver.h"

#include <QApplication>
#include <QDialog>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <jerror.h>

namespace {

// Shown and active, as keys and drops need it.
void ShowActive(TForm1& form)
{
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form, 5000)) << "waited 5 s for the window to be active";
}

// Coloured, asymmetric pictures of different sizes, so that order, flips and
// swapped channels all show.
Bytes Picture(int width, int height, bool mirrored = false)
{
    return MakeJpeg(width, height, Stored::YCbCr,
        [mirrored](int x, int y, int w, int h) { return Quarters(mirrored ? w - 1 - x : x, y, w, h); });
}

class Desktop : public WindowDriver {
protected:
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        WriteBytes(folder.Path(name), bytes);
        return folder.Path(name);
    }

    // The list holds libjpeg's own decoding of `streams`, in order, every
    // pixel, and shows the last.
    void ExpectList(const std::vector<Bytes>& streams)
    {
        const int n = static_cast<int>(streams.size());
        ExpectCounts(n, n);
        ASSERT_EQ(Pictures.size(), streams.size());
        for (std::size_t i = 0; i < streams.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i + 1));
            const TBitmap& got = Pictures[i]->Picture();
            const ReferencePicture want = ReferenceDecoding(streams[i], false);
            ASSERT_EQ(got.Width(), want.width);
            ASSERT_EQ(got.Height(), want.height);
            int wrong = 0;
            for (int y = 0; y < want.height; ++y)
                for (int x = 0; x < want.width; ++x)
                    wrong += got.Pixel(x, y) != want.At(x, y);
            EXPECT_EQ(wrong, 0);
        }
        if (n > 0) {
            EXPECT_TRUE(form->Image1->Picture().SharesPixelsWith(Pictures.back()->Picture()));
        }
    }

    // Drags `data` over the window and drops it there, offering `actions`;
    // whether the window took the drag and the drop, and as what.
    struct Dropped {
        bool entered = false;
        bool taken = false;
        Qt::DropAction action = Qt::IgnoreAction;
    };
    // Shift held: file managers then propose a move.
    Dropped Drop(QMimeData& data, Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction,
        Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const QPointF at = form->Image1->geometry().center();
        Dropped result;
        QDragEnterEvent enter(at.toPoint(), actions, &data, Qt::LeftButton, modifiers);
        QApplication::sendEvent(form.get(), &enter);
        result.entered = enter.isAccepted();
        QDropEvent drop(at, actions, &data, Qt::LeftButton, modifiers);
        proposed = drop.proposedAction();
        QApplication::sendEvent(form.get(), &drop);
        result.taken = drop.isAccepted();
        result.action = drop.dropAction();
        return result;
    }

    Qt::DropAction proposed = Qt::IgnoreAction;

    // Runs what a taken drop leaves for later.
    static void Settle() { QTest::qWait(50); }
};

QMimeData* Urls(const std::vector<QUrl>& urls, const QString& text = {})
{
    auto* data = new QMimeData;
    data->setUrls(QList<QUrl>(urls.begin(), urls.end()));
    if (!text.isEmpty())
        data->setText(text);
    return data;
}

QUrl Local(const std::string& path)
{
    return QUrl::fromLocalFile(QString::fromStdString(path));
}

// Several files and one folder in the order a file manager gives them (not
// sorted), with another computer's address and text: the files are added in
// that order as 从文件导入图片 adds them, each failure with its box, the
// rest left out without a word. Offered as a move, it is taken as a copy.
TEST_F(Desktop, DroppedFilesAreAddedInTheirOrderAndTheRestLeftOut)
{
    ShowActive(*form);
    const Bytes three = Picture(40, 30), one = CutOff(Picture(24, 32)), two = Picture(31, 12, true);
    const std::string notPicture = Write("0 not a picture.jpg", Bytes { 'G', 'I', 'F', '8', '9', 'a' });
    std::filesystem::create_directory(folder.Path("a folder.jpg"));
    std::unique_ptr<QMimeData> data(Urls(
        {
            Local(Write("3.jpg", three)),
            Local(folder.Path("a folder.jpg")),
            Local(notPicture),
            QUrl("https://example.org/4.jpg"),
            Local(Write("1 图片.jpeg", one)),
            QUrl("file://elsewhere.example.org/tmp/5.jpg"),
            Local(Write("2.jpg", two)),
        },
        "some text"));

    const Dropped dropped = Drop(*data, Qt::CopyAction | Qt::MoveAction, Qt::ShiftModifier);
    ASSERT_EQ(proposed, Qt::MoveAction);
    EXPECT_TRUE(dropped.entered);
    EXPECT_TRUE(dropped.taken);
    EXPECT_EQ(dropped.action, Qt::CopyAction);
    Settle();
    ExpectList({ three, one, two });
    EXPECT_EQ(boxes.texts, std::vector<std::string> { JpegErrorText(JERR_NO_SOI) + "." });
    EXPECT_EQ(openShown, 0);
}

// Nothing in the drop that the window can add: refused, with no box.
TEST_F(Desktop, DropsWithoutLocalFilesAreRefusedWithoutABox)
{
    ShowActive(*form);
    std::filesystem::create_directory(folder.Path("pictures"));
    const std::string picture = Write("a.jpg", Picture(8, 8));
    const struct {
        const char* title;
        std::function<QMimeData*()> data;
        Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    } cases[] = {
        { "a folder", [&] { return Urls({ Local(folder.Path("pictures")) }); } },
        { "a web address", [] { return Urls({ QUrl("https://example.org/a.jpg") }); } },
        { "another computer's file", [] { return Urls({ QUrl("file://server.example.org/a.jpg") }); } },
        { "text naming a file",
            [&] {
                auto* data = new QMimeData;
                data->setText(QString::fromStdString(picture));
                return data;
            } },
        { "a file that may only be moved", [&] { return Urls({ Local(picture) }); }, Qt::MoveAction },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::unique_ptr<QMimeData> data(c.data());
        const Dropped dropped = Drop(*data, c.actions);
        EXPECT_FALSE(dropped.entered);
        EXPECT_FALSE(dropped.taken);
        Settle();
        ExpectCounts(0, 0);
        EXPECT_TRUE(boxes.texts.empty());
    }

    // While a dialog waits for an answer, the window takes nothing.
    QDialog modal(form.get());
    bool refused = false;
    WhenModalOpens([&](QWidget* open) {
        std::unique_ptr<QMimeData> data(Urls({ Local(picture) }));
        const Dropped dropped = Drop(*data);
        refused = !dropped.entered && !dropped.taken;
        static_cast<QDialog*>(open)->reject();
    });
    modal.exec();
    Settle();
    EXPECT_TRUE(refused);
    ExpectCounts(0, 0);
}

// ---- Keys --------------------------------------------------------------------

// What the window did: the pictures by width, in order, the one shown, the
// dialogs asked, the boxes, the file written, and whether the program ends.
struct Outcome {
    std::string widths;
    int current = 0;
    int openShown = 0;
    int saveShown = 0;
    std::vector<std::string> boxes;
    Bytes saved;
    bool terminated = false;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << "[" << o.widths << "] shown " << o.current << ", open " << o.openShown << ", save " << o.saveShown
        << ", " << o.boxes.size() << " boxes, " << o.saved.size() << " bytes saved"
        << (o.terminated ? ", ends" : "");
}

struct Start {
    const char* title;
    std::vector<int> widths; // a picture of each width, appended in order
    int shown;
};

struct Key {
    const char* button;
    QKeySequence key;
    const char* tip;
    std::optional<std::string> answer = std::nullopt; // for the dialog the button opens
};

class Keys : public Desktop {
protected:
    // A fresh window and application in `start`, where `press` presses.
    Outcome Run(const Start& start, const Key& key, const std::function<void(TForm1&)>& press)
    {
        form.reset();
        ScopedApplication runApp;
        ErrorBoxRecorder runBoxes;
        form = std::make_unique<TForm1>();
        ShowActive(*form);
        for (const int width : start.widths) {
            const TBitmap picture = SolidBitmap(width, 3, static_cast<TColor>(width) * 0x030507u);
            form->AppendPicture(&picture);
        }
        for (int i = PictureCount; i > start.shown; --i)
            Click(form->Button3);
        openAnswers = { key.answer };
        saveAnswers = { key.answer };
        openShown = saveShown = 0;

        press(*form);
        Settle();

        Outcome o;
        for (const TImage* holder : Pictures)
            o.widths += std::to_string(holder->Picture().Width()) + " ";
        o.current = CurrentNumber;
        o.openShown = openShown;
        o.saveShown = saveShown;
        o.boxes = runBoxes.texts;
        o.terminated = runApp->Terminated();
        if (key.answer && FileExists(*key.answer) && key.answer->ends_with("out.jpg")) {
            o.saved = ReadBytes(*key.answer);
            std::filesystem::remove(*key.answer);
        }
        return o;
    }
};

const Start kStarts[] = {
    { "no pictures", {}, 0 },
    { "first of three", { 7, 5, 9 }, 1 },
    { "second of three", { 7, 5, 9 }, 2 },
    { "last of three", { 7, 5, 9 }, 3 },
};

// Each key, from each start, does exactly what a click on its button does,
// the button's refusals included; its button's tooltip names it.
TEST_F(Keys, EachKeyDoesWhatItsButtonDoes)
{
    const std::string picture = Write("picture.jpg", Picture(11, 6));
    const std::string notPicture = Write("not a picture.jpg", Bytes { 'G', 'I', 'F' });
    const std::string out = folder.Path("out.jpg");
    const Key keys[] = {
        { "Button3", QKeySequence(Qt::Key_Left), "快捷键：← 或 Page Up" },
        { "Button3", QKeySequence(Qt::Key_PageUp), "快捷键：← 或 Page Up" },
        { "Button4", QKeySequence(Qt::Key_Right), "快捷键：→ 或 Page Down" },
        { "Button4", QKeySequence(Qt::Key_PageDown), "快捷键：→ 或 Page Down" },
        { "Button5", QKeySequence(Qt::Key_Delete), "快捷键：Delete" },
        { "Button1", QKeySequence(Qt::CTRL | Qt::Key_O), "快捷键：Ctrl+O\n也可以把 JPEG 文件拖到窗口里",
            picture },
        { "Button1", QKeySequence(Qt::CTRL | Qt::Key_O), "快捷键：Ctrl+O\n也可以把 JPEG 文件拖到窗口里",
            notPicture },
        { "Button1", QKeySequence(Qt::CTRL | Qt::Key_O), "快捷键：Ctrl+O\n也可以把 JPEG 文件拖到窗口里" },
        { "Button6", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), "快捷键：Ctrl+Shift+O" },
        { "Button2", QKeySequence(Qt::CTRL | Qt::Key_S), "快捷键：Ctrl+S", out },
        { "Button2", QKeySequence(Qt::CTRL | Qt::Key_S), "快捷键：Ctrl+S" },
    };
    for (const Key& key : keys) {
        bool acted = false;
        for (const Start& start : kStarts) {
            SCOPED_TRACE(key.key.toString().toStdString() + " with " + start.title + ", answer "
                + key.answer.value_or("cancel"));
            const Outcome clicked = Run(start, key, [&key](TForm1& f) {
                auto* button = f.findChild<QPushButton*>(key.button);
                ASSERT_NE(button, nullptr);
                QTest::mouseClick(button, Qt::LeftButton);
            });
            const Outcome pressed
                = Run(start, key, [&key](TForm1& f) { QTest::keySequence(f.windowHandle(), key.key); });
            EXPECT_EQ(pressed, clicked);
            acted = acted || !(pressed == Run(start, key, [](TForm1&) {}));
            EXPECT_EQ(form->findChild<QPushButton*>(key.button)->toolTip().toStdString(), key.tip);
        }
        // The scanner's button does nothing here: no manager library is found.
        if (std::string(key.button) != "Button6") {
            EXPECT_TRUE(acted) << key.key.toString().toStdString() << " did nothing from any start";
        }
    }
}

// A key held down repeats only for browsing: holding Delete, Ctrl+S or Ctrl+O
// does not remove picture after picture or open dialog after dialog.
TEST_F(Keys, OnlyBrowsingRepeatsWhileAKeyIsHeld)
{
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int current; // after one repeat from the second of three
        int count;
    } cases[] = {
        { Qt::Key_Left, Qt::NoModifier, 1, 3 },
        { Qt::Key_PageDown, Qt::NoModifier, 3, 3 },
        { Qt::Key_Delete, Qt::NoModifier, 2, 3 },
        { Qt::Key_O, Qt::ControlModifier, 2, 3 },
        { Qt::Key_S, Qt::ControlModifier, 2, 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString());
        const Outcome o = Run(kStarts[2], Key { "", {}, "", folder.Path("out.jpg") }, [&c](TForm1& f) {
            qt_handleKeyEvent(f.windowHandle(), QEvent::KeyPress, c.key, c.modifiers, {}, true);
            qt_handleKeyEvent(f.windowHandle(), QEvent::KeyRelease, c.key, c.modifiers, {}, true);
        });
        EXPECT_EQ(o.current, c.current);
        EXPECT_EQ(static_cast<int>(std::count(o.widths.begin(), o.widths.end(), ' ')), c.count);
        EXPECT_EQ(o.openShown + o.saveShown, 0);
    }
}

} // namespace
