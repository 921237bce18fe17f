/*
 * Checks how the application reports errors, reads the screen's colour depth and terminates. Error
 * messages pass through ErrorBoxText, which settles the final full stop, before a box shows them;
 * the tests look at that text alone, then at recorded boxes, then at a real message box. Tests
 * that change an application's state use a local TApplication beside the global one.
 */
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "support/TestSupport.h"
#include "platform/TestSeams.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

TEST(ErrorBox, FullStopIsAddedAfterCharactersAboveTheDot)
{
    const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        { "", "" },
        { "abc", "abc." },
        { "abc.", "abc." },
        { "abc!", "abc!" }, // '!' sorts before '.'
        { "a-", "a-" }, // '-' sorts before '.'
        { "path/", "path/." }, // '/' sorts after '.'
        { "JPEG error #53", "JPEG error #53." },
        { "Done ", "Done " },
        { "文件", "文件." },
        { "Cannot open file \"x\". No such file or directory",
            "Cannot open file \"x\". No such file or directory." },
    };
    // Only the last character decides. '3' sorts after '.' and gets a stop, a space sorts before
    // it and gets none. The last UTF-8 byte of "文件" is 0xB6, which a comparison as signed char
    // would wrongly place below '.'.
    for (const auto& c : cases)
        EXPECT_EQ(TApplication::ErrorBoxText(c.message), c.shown) << c.message;
}

TEST(ErrorBox, HandlerErrorsAreShownAndStopThere)
{
    ErrorBoxRecorder boxes;
    bool after = false;
    RunHandler([&] {
        throw EJPEG("JPEG error #53");
        after = true;
    });
    // std::bad_alloc is shown under a text of its own, not under what().
    RunHandler([] { throw std::bad_alloc(); });
    EXPECT_FALSE(after);
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[0], "JPEG error #53.");
    EXPECT_EQ(boxes.texts[1], "Out of memory.");
    EXPECT_EQ(boxes.captions[0], "图片合并工具");
}

TEST(ErrorBox, RealBoxIsModalWithStopIconAndOneOkButton)
{
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    // Set up before ShowException, which does not return until the box is closed. The values are
    // copied out here because the box is not there to be asked afterwards.
    WhenModalOpens([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = static_cast<int>(box->buttons().size());
        box->button(QMessageBox::Ok)->click();
    });
    Application->ShowException("Cannot create file");
    EXPECT_EQ(caption, QString::fromUtf8("图片合并工具"));
    EXPECT_EQ(text, "Cannot create file.");
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(buttons, 1);
}

TEST(Errors, FileErrorTextsNameTheAbsolutePathAndTheReason)
{
    const std::string text = FileErrorText("Cannot open file \"%s\". %s", "no/such.jpg", ENOENT);
    // rfind from position 0 tests for a prefix. The middle of the path depends on the working
    // directory, so only its beginning and end are checked.
    EXPECT_EQ(text.rfind("Cannot open file \"/", 0), 0u) << text;
    EXPECT_NE(text.find("/no/such.jpg\". No such file or directory"), std::string::npos) << text;
    // A path that looks like a format string stays as it is.
    EXPECT_NE(FileErrorText("Cannot create file \"%s\". %s", "/tmp/%s%n", EACCES)
                  .find("/tmp/%s%n\". Permission denied"),
        std::string::npos);
}

TEST(Application, DisplayDepthIsReadFromTheScreen)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(Application->ScreenColorDepth(), screen->depth());
    TApplication other; // the global one stays in place
    // A depth set beforehand, so that a match afterwards shows that Initialize replaced it with
    // the screen's.
    display::SetStartupColorDepth(1);
    other.Initialize();
    EXPECT_EQ(other.ScreenColorDepth(), screen->depth());
}

TEST(Application, TerminateOutsideTheLoopLeavesLaterLoopsWorking)
{
    TApplication other; // the global one stays in place
    other.Terminate();
    EXPECT_TRUE(other.Terminated());
    // Run must return at once here, as nothing else would end its loop.
    EXPECT_EQ(other.Run(), 0);
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] { loop.exit(7); });
    // The 7 shows that the timer ran inside this loop. A quit left over from Terminate would end
    // the loop early with another result.
    EXPECT_EQ(loop.exec(), 7);
}

} // namespace
