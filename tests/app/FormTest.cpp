/*
 * Checks what a newly built main window looks like and how its parts are wired, reading the form's
 * public members or finding children by object name. The fixture gives each test its own TForm1.
 * Picture counts and the picture list are globals beside the form, and two of its labels repeat
 * the counts as text. Only the last test shows the window; the others rely on construction alone
 * having set geometry, texts and event handlers.
 */
#include "app/Unit1.h"
#include "platform/Dialogs.h"
#include "platform/Image.h"
#include "scanner/UlvoTwain.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

class MainWindow : public ::testing::Test {
protected:
    std::unique_ptr<TForm1> form = std::make_unique<TForm1>();
};

TEST_F(MainWindow, WindowIsAFixedDialogFrameOfTheGivenClientSize)
{
    EXPECT_EQ(form->objectName(), "Form1");
    EXPECT_EQ(form->windowTitle(), QString::fromUtf8("图片合并工具"));
    // Equal minimum and maximum sizes keep the window from being resized, so the current size has
    // to match both.
    EXPECT_EQ(form->size(), QSize(331, 565));
    EXPECT_EQ(form->minimumSize(), QSize(331, 565));
    EXPECT_EQ(form->maximumSize(), QSize(331, 565));
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::MSWindowsFixedSizeDialogHint);
    EXPECT_EQ(form->font().pixelSize(), 11);
    // Only the first requested family is compared, so the check holds even where that font is not
    // installed and Qt draws with another.
    EXPECT_EQ(form->font().families().value(0), "MS Sans Serif");
    EXPECT_EQ(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button));

    // Halving odd sizes such as 331 in integers can shift the centre by a pixel on each axis,
    // hence the allowed total distance of 2.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((form->geometry().center() - screen.center()).manhattanLength(), 2);
}

TEST_F(MainWindow, EveryControlHasItsPlaceTextAndTabOrder)
{
    const struct {
        const char* name;
        QRect rect;
        const char* text;
        int tab; // -1: takes no focus
    } controls[] = {
        { "Button3", { 8, 416, 153, 41 }, "显示前一图片", 1 },
        { "Button4", { 168, 416, 153, 41 }, "显示后一图片", 2 },
        { "Button1", { 8, 464, 153, 41 }, "从文件导入图片", 0 },
        { "Button6", { 168, 464, 153, 41 }, "从扫描仪导入图片", 5 },
        { "Button5", { 8, 512, 153, 41 }, "移除当前图片", 3 },
        { "Button2", { 168, 512, 153, 41 }, "生成合并图片", 4 },
        { "Panel1", { 8, 24, 313, 385 }, nullptr, -1 },
    };
    // The focus chain is a ring of all widgets, so the walk starts at Button1, which makes it
    // index 0, and keeps those that accept Tab. Should fewer than six accept it, the walk comes
    // round again and adds duplicates, so the loop still ends; indexOf then reports the first
    // position.
    QList<QWidget*> chain;
    for (QWidget* w = form->Button1; chain.size() < 6; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus)
            chain << w;
    for (const auto& c : controls) {
        auto* w = form->findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(w->geometry(), c.rect) << c.name;
        // Panel1 is not a push button, so the cast gives null and its null text is never looked
        // at.
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            EXPECT_EQ(button->text(), QString::fromUtf8(c.text)) << c.name;
            EXPECT_FALSE(button->isDefault() || button->autoDefault()) << c.name;
        }
        if (c.tab >= 0)
            EXPECT_EQ(chain.indexOf(w), c.tab) << c.name;
        else
            EXPECT_EQ(w->focusPolicy(), Qt::NoFocus) << c.name;
    }
}

TEST_F(MainWindow, LabelsStartAtZeroAndSizeThemselvesToTheirText)
{
    const struct {
        const char* name;
        QPoint at;
        const char* text;
    } labels[] = {
        { "Label3", { 8, 8 }, "已经导入图片数：" },
        { "Label1", { 120, 8 }, "0" },
        { "Label4", { 168, 8 }, "当前显示图片编号：" },
        { "Label2", { 288, 8 }, "0" },
    };
    for (const auto& l : labels) {
        auto* label = form->findChild<QLabel*>(l.name);
        ASSERT_NE(label, nullptr) << l.name;
        EXPECT_EQ(label->pos(), l.at) << l.name;
        EXPECT_EQ(label->height(), 13) << l.name;
        EXPECT_EQ(label->text(), QString::fromUtf8(l.text)) << l.name;
        // The expected width comes from the label's own font metrics, so it holds for whichever
        // font is really in use.
        EXPECT_EQ(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << l.name;
    }
    EXPECT_EQ(PictureCount, 0);
    EXPECT_EQ(CurrentNumber, 0);
}

TEST_F(MainWindow, PanelIsLoweredAndWhiteAndTheViewFillsIt)
{
    EXPECT_EQ(form->Panel1->frameShape(), QFrame::Panel);
    EXPECT_EQ(form->Panel1->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(form->Panel1->lineWidth(), 1);
    EXPECT_EQ(form->Panel1->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(form->Image1->parentWidget(), form->Panel1);
    // The panel is 313 x 385 and its frame takes one pixel on each side, which leaves 311 x 383
    // starting at (1, 1).
    EXPECT_EQ(form->Image1->geometry(), QRect(1, 1, 311, 383));
    EXPECT_EQ(form->Image1->geometry(), form->Panel1->contentsRect());
    EXPECT_TRUE(form->Image1->Picture().Empty());
}

TEST_F(MainWindow, DialogsHaveTheirSettings)
{
    EXPECT_EQ(form->OpenDialog1->DefaultExt, "jpg");
    EXPECT_EQ(form->OpenDialog1->Filter, "JPEG File|*.jpg");
    // With this option off the dialog itself accepts the name of a missing file, so it is the
    // import that has to report it.
    EXPECT_EQ(form->OpenDialog1->Options & ofFileMustExist, 0u);
    EXPECT_TRUE(form->OpenDialog1->Options & ofHideReadOnly);
    EXPECT_TRUE(form->OpenDialog1->Options & ofEnableSizing);
    EXPECT_EQ(form->SaveDialog1->DefaultExt, "jpg");
    EXPECT_EQ(form->SaveDialog1->Filter, "");
    // Without the prompt the dialog does not ask before an existing file is chosen for
    // replacement.
    EXPECT_EQ(form->SaveDialog1->Options & ofOverwritePrompt, 0u);
    EXPECT_TRUE(form->SaveDialog1->Options & ofHideReadOnly);
    EXPECT_TRUE(form->SaveDialog1->Options & ofEnableSizing);
    EXPECT_EQ(form->OpenDialog1->Owner(), form.get());
    EXPECT_EQ(form->SaveDialog1->Owner(), form.get());
}

TEST_F(MainWindow, ScannerComponentIsSetForNativeTransferWithoutFeeder)
{
    ASSERT_NE(form->UlvoTwain1, nullptr);
    EXPECT_EQ(form->UlvoTwain1->Owner(), form.get());
    EXPECT_FALSE(form->UlvoTwain1->AutoFeed);
    EXPECT_EQ(form->UlvoTwain1->TransferType, doNativeTransfer);
    EXPECT_TRUE(form->UlvoTwain1->OnCaptrue);
    // The form listens only for captured pictures; failures reported through this event reach no
    // handler.
    EXPECT_FALSE(form->UlvoTwain1->OnErrorMessage);
    EXPECT_FALSE(form->UlvoTwain1->OnFileNameNeeded);
}

TEST_F(MainWindow, ScannedPicturesJoinTheListAndScannerFailuresStaySilent)
{
    ErrorBoxRecorder boxes;
    const TBitmap scanned = SolidBitmap(5, 7, 0x00FF00);
    form->AppendPicture(&scanned);
    // No manager library anywhere the program looks: nothing happens.
    QTest::mouseClick(form->Button6, Qt::LeftButton);
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(PictureCount, 1);

    TBitmap delivered = SolidBitmap(3, 2, 0x0000FF);
    // The event is raised by hand, as no scanner takes part in the test.
    form->UlvoTwain1->OnCaptrue(form->UlvoTwain1, &delivered);
    delivered.Clear(); // the component frees its bitmap after the event
    // A null bitmap still adds an entry, an empty one, so the count goes from 1 to 3 over the two
    // events.
    form->UlvoTwain1->OnCaptrue(form->UlvoTwain1, nullptr);
    EXPECT_EQ(PictureCount, 3);
    EXPECT_EQ(CurrentNumber, 3);
    // Pictures counts from 0 while CurrentNumber counts from 1. Pixel (2, 1) is the last one of
    // the 3 x 2 bitmap, and it must survive the Clear above.
    EXPECT_EQ(Pictures[1]->Picture().Pixel(2, 1), 0x0000FFu);
    EXPECT_TRUE(Pictures[2]->Picture().Empty());
    EXPECT_EQ(form->Label1->text(), "3");
    EXPECT_EQ(form->Label2->text(), "3");
}

TEST_F(MainWindow, FirstButtonHasTheFocusWhenTheWindowOpens)
{
    form->show();
    // Qt reports no focus widget until the window is active, and activation arrives through the
    // event loop, so the check has to wait for it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    EXPECT_EQ(QApplication::focusWidget(), form->Button1);
}

} // namespace
