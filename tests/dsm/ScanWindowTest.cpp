// Scanning from the program's window, as a user does: the real manager
// library beside the program, SANE's test device behind it.
#include "ChildProcess.h"
#include "FaultBackend.h"
#include "TestDevice.h"
#include "WindowDriver.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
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

// 生成合并图片 while a slow feeder stack is being scanned: the batch ends as
// 取消 ends it, every finished page joins the list, and the merged picture
// holds them all after the picture that was there before.
TEST_F(ScanWindow, AMergeDuringABatchKeepsEveryFinishedPage)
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
    Click(form->Button2);
    // Three pages at least were finished, and the stack was far from done.
    EXPECT_GE(PictureCount, 1 + 3);
    EXPECT_LT(PictureCount, 1 + 30);
    const TBitmap joined = Decoded(folder.Path("merged.jpg"));
    EXPECT_EQ(joined.Height(), 10 + 4 * (PictureCount - 1));
    EXPECT_TRUE(boxes.texts.empty());
}

} // namespace
