// Scanning from the program's window, as a user does: the real manager
// library beside the program, SANE's test device behind it.
#include "support/ChildProcess.h"
#include "support/FaultBackend.h"
#include "support/TestDevice.h"
#include "support/WindowDriver.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <cstdlib>
#include <sane/sane.h>

namespace {

class ScanWindow : public WindowDriver {
protected:
    ScanWindow()
    {
        UseTestDevice();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        form->resize(form->sizeHint());
        form->show();
    }

    // A test that gave SANE a folder of its own leaves the test device's
    // to the next, in this file or another.
    ~ScanWindow() override { UseTestDevice(); }

    static void UseTestDevice() { setenv("SANE_CONFIG_DIR", SaneTestFolder().c_str(), 1); }

    // Presses "从扫描仪导入图片" and waits for the source's dialog to be
    // ready; none, with the reason, when it does not become ready in time.
    QDialog* OpenDialog()
    {
        Click(form->Button6);
        QDialog* dialog = form->findChild<QDialog*>("SourceDialog");
        EXPECT_NE(dialog, nullptr);
        if (!dialog)
            return nullptr;
        EXPECT_TRUE(dialog->isVisible());
        auto* scan = dialog->findChild<QPushButton*>("scanButton");
        if (!QTest::qWaitFor([scan] { return scan->isEnabled(); }, 15000)) {
            ADD_FAILURE() << "waited 15 s for 扫描 to be ready; the dialog says "
                          << dialog->findChild<QLabel*>("statusLabel")->text().toStdString();
            return nullptr;
        }
        return dialog;
    }

    // Waits for the dialog to be gone.
    ::testing::AssertionResult DialogGone()
    {
        if (QTest::qWaitFor([this] { return form->findChild<QDialog*>("SourceDialog") == nullptr; }, 5000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited 5 s for the source's dialog to go";
    }

    // The main window in front of the dialog, so that its keys reach it.
    ::testing::AssertionResult ActivateForm()
    {
        form->activateWindow();
        if (QTest::qWaitFor([this] { return QApplication::activeWindow() == form.get(); }, 5000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited 5 s for the main window to be active";
    }

    static void Choose(QDialog* dialog, const char* name, const QString& text)
    {
        auto* combo = dialog->findChild<QComboBox*>(name);
        ASSERT_NE(combo, nullptr);
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }

    QTemporaryDir settingsFolder;
};

// The device is left in colour, which the dialog offers first; the merged
// file, decoded by libjpeg, is scanimage's page ten times.
TEST_F(ScanWindow, AFeederStackBecomesTenPicturesAndOneMergedFile)
{
    TestDeviceSetup colour;
    colour.mode = "Color";
    ConfigureTestDevice(colour);
    const RgbImage page = ScanimageOracle({ "-l", "0", "-t", "0", "-x", "200", "-y", "200" });
    ASSERT_GT(page.height, 0);
    QDialog* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    // The window goes on working while the dialog is open.
    EXPECT_TRUE(form->Button1->isEnabled());
    Choose(dialog, "sourceCombo", "自动进纸器");
    QTest::mouseClick(dialog->findChild<QPushButton*>("scanButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([] { return PictureCount == 10; }, 20000))
        << "waited 20 s for ten pictures; " << PictureCount << " "
        << dialog->findChild<QLabel*>("statusLabel")->text().toStdString() << " "
        << dialog->findChild<QLabel*>("pageLabel")->text().toStdString();
    ExpectCounts(10, 10);
    QTest::qWait(100);
    EXPECT_EQ(PictureCount, 10);
    // The dialog has gone with the session.
    EXPECT_EQ(form->findChild<QDialog*>("SourceDialog"), nullptr);
    for (const TImage* picture : Pictures) {
        EXPECT_EQ(picture->Picture().Width(), page.width);
        EXPECT_EQ(picture->Picture().Height(), page.height);
    }

    saveAnswers.push_back(folder.Path("stack.jpg"));
    Click(form->Button2);
    EXPECT_TRUE(WithinJpegLoss(LibjpegDecode(ReadBytes(folder.Path("stack.jpg"))), Stacked(std::vector(10, page))));
    ConfigureTestDevice({});
}

// A jam at the fourth page: the three before it are in the list, and the
// dialog says what happened.
TEST_F(ScanWindow, AJamMidStackKeepsThePagesBeforeItAndSaysWhy)
{
    FaultBackend jamming("pages 6\nfault start status SANE_STATUS_JAMMED 4\n");
    UseFaultBackendLibrary();
    const ScopedEnvironment config("SANE_CONFIG_DIR", jamming.ConfigDir());
    QDialog* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    Choose(dialog, "sourceCombo", "自动进纸器");
    QTest::mouseClick(dialog->findChild<QPushButton*>("scanButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([] { return PictureCount == 3; }, 30000))
        << "waited 30 s for the three pages before the jam; " << PictureCount;
    QTest::qWait(100);
    ExpectCounts(3, 3);
    QDialog* left = form->findChild<QDialog*>("SourceDialog");
    ASSERT_NE(left, nullptr);
    EXPECT_TRUE(left->isVisible());
    EXPECT_EQ(left->findChild<QLabel*>("statusLabel")->text().toStdString(),
        "卡纸：" + std::string(sane_strstatus(SANE_STATUS_JAMMED)));
    QTest::mouseClick(left->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    EXPECT_TRUE(DialogGone());
    EXPECT_TRUE(boxes.texts.empty());
}

// "取消" before scanning: the program gains nothing and shows nothing.
TEST_F(ScanWindow, CancellingTheDialogChangesNothing)
{
    ConfigureTestDevice(TestDeviceSetup {});
    QDialog* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    EXPECT_TRUE(DialogGone());
    ExpectCounts(0, 0);
    EXPECT_TRUE(boxes.texts.empty());
    // And the button works again.
    dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->close();
    EXPECT_TRUE(DialogGone());
}

// Esc ends the session as 取消 does: the button works again at once, and
// the next scan brings its page.
TEST_F(ScanWindow, EscapeThenASecondScanWorks)
{
    ConfigureTestDevice(TestDeviceSetup {});
    QDialog* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog->findChild<QComboBox*>("modeCombo"), Qt::Key_Escape);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return form->findChild<QDialog*>("SourceDialog") == nullptr; }, 5000))
        << "waited for the dialog to go with its session";
    dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    Choose(dialog, "sourceCombo", "平板");
    QTest::mouseClick(dialog->findChild<QPushButton*>("scanButton"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([] { return PictureCount == 1; }, 20000)) << "waited for the page";
    ExpectCounts(1, 1);
}

// A second press of 从扫描仪导入图片 brings the open dialog to the front;
// there is still one.
TEST_F(ScanWindow, ASecondPressRaisesTheOpenDialog)
{
    ConfigureTestDevice(TestDeviceSetup {});
    QDialog* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([this] { return QApplication::activeWindow() == form.get(); }, 5000))
        << "waited for the main window to be active";
    Click(form->Button6);
    EXPECT_TRUE(QTest::qWaitFor([dialog] { return QApplication::activeWindow() == dialog; }, 5000))
        << "waited for the dialog to come to the front";
    EXPECT_EQ(form->findChildren<QDialog*>("SourceDialog").size(), 1);
}

// 生成合并图片 (or Ctrl+S) while a slow feeder stack is being scanned: the
// batch ends as 取消 ends it, every finished page joins the list, and the
// merged picture holds them all after the picture that was there before.
class ScanWindowMerge : public ScanWindow, public ::testing::WithParamInterface<bool> { };

TEST_P(ScanWindowMerge, AMergeDuringABatchKeepsEveryFinishedPage)
{
    FaultBackend slow("pages 30\nlines 4\nwidth 16\ndelay 60\n");
    UseFaultBackendLibrary();
    const ScopedEnvironment config("SANE_CONFIG_DIR", slow.ConfigDir());
    const TBitmap before(16, 10);
    form->AppendPicture(&before);
    QDialog* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    Choose(dialog, "sourceCombo", "自动进纸器");
    QTest::mouseClick(dialog->findChild<QPushButton*>("scanButton"), Qt::LeftButton);
    auto* pageLabel = dialog->findChild<QLabel*>("pageLabel");
    ASSERT_TRUE(QTest::qWaitFor([pageLabel] { return pageLabel->text() == "正在扫描第 4 页"; }, 30000))
        << "waited for three pages to be finished; " << pageLabel->text().toStdString();
    saveAnswers.push_back(folder.Path("merged.jpg"));
    if (GetParam()) {
        ASSERT_TRUE(ActivateForm());
        QTest::keySequence(form->windowHandle(), QKeySequence(Qt::CTRL | Qt::Key_S));
    } else {
        Click(form->Button2);
    }
    // Three pages at least were finished, and the stack was far from done.
    EXPECT_GE(PictureCount, 1 + 3);
    EXPECT_LT(PictureCount, 1 + 30);
    const TBitmap joined = Decoded(folder.Path("merged.jpg"));
    EXPECT_EQ(joined.Height(), 10 + 4 * (PictureCount - 1));
    EXPECT_TRUE(boxes.texts.empty());
}

INSTANTIATE_TEST_SUITE_P(PressedBy, ScanWindowMerge, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "CtrlS" : "Button"; });

// With the dialog open, the window's keys and drops do what its buttons do
// then: Ctrl+O and a drop add files at the end of the list, Ctrl+Shift+O
// brings the dialog to the front.
TEST_F(ScanWindow, KeysAndDropsWorkWhileTheDialogIsOpen)
{
    ConfigureTestDevice(TestDeviceSetup {});
    const TBitmap scanned(5, 5);
    form->AppendPicture(&scanned);
    WriteBytes(folder.Path("a.jpg"), MakeJpeg(8, 6, Stored::YCbCr, Quarters));
    WriteBytes(folder.Path("b.jpg"), MakeJpeg(11, 4, Stored::YCbCr, Quarters));
    QDialog* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);

    ASSERT_TRUE(ActivateForm());
    openAnswers.push_back(folder.Path("a.jpg"));
    QTest::keySequence(form->windowHandle(), QKeySequence(Qt::CTRL | Qt::Key_O));
    ExpectCounts(2, 2);

    QMimeData data;
    data.setUrls({ QUrl::fromLocalFile(QString::fromStdString(folder.Path("b.jpg"))),
        QUrl::fromLocalFile(QString::fromStdString(folder.Path("a.jpg"))) });
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &enter);
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(QTest::qWaitFor([] { return PictureCount == 4; }, 5000))
        << "waited 5 s for the dropped files";
    std::vector<int> widths;
    for (const TImage* picture : Pictures)
        widths.push_back(picture->Picture().Width());
    EXPECT_EQ(widths, (std::vector<int> { 5, 8, 11, 8 }));
    ExpectCounts(4, 4);

    QTest::keySequence(form->windowHandle(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    EXPECT_TRUE(QTest::qWaitFor([dialog] { return QApplication::activeWindow() == dialog; }, 5000))
        << "waited for the dialog to come to the front";
    EXPECT_EQ(form->findChildren<QDialog*>("SourceDialog").size(), 1);
    EXPECT_TRUE(boxes.texts.empty());
    dialog->close();
    EXPECT_TRUE(DialogGone());
}

} // namespace
