/*
 * Runs the program's main window through whole scan sessions against a scripted TWAIN source
 * manager, then checks the calls made, the pictures collected and the memory blocks left. A click
 * on Button6 opens a session; the scripted reply to MSG_ENABLEDS posts a message to the window,
 * and dsm.events turns that message into a source event once the message loop offers it. The tests
 * therefore have to run the Qt loop until the session has ended before they read the results. The
 * manager, Application, the picture list and the dialog answerer are shared state, so the manager
 * is reset before a form is built, and the form goes before the final block count.
 */
#include "DibFixtures.h"
#include "ScannerFixture.h"
#include "app/Unit1.h"
#include "imaging/JpegImage.h"

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Image.h"
#include "support/TestSupport.h"

#include "platform/GlobalMemory.h"
#include "platform/Modules.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

using scripted::Answer;
using scripted::Doing;
using CallNames = std::vector<std::string>;

// Sessions on the program's main window, closed by the source the way a real
// one does it: a message posted from its own thread to the window, which the
// window's message loop offers back to it.
TEST(WholeSession, AcquireCloseRequestAndAcquireAgainOnTheMainWindow)
{
    constexpr UINT kCloseRequest = WM_USER + 77;
    // Counted before the form exists and compared after it is gone, so a block kept by any of the
    // three sessions shows up.
    const std::size_t blocksBefore = GlobalBlockCount();
    scripted::State& dsm = ScriptedManager();
    dsm.Reset();
    std::strcpy(dsm.source.ProductName, "Scripted Source");
    dsm.source.Id = 3;
    dsm.events[kCloseRequest] = Answer(TWRC_DSEVENT, MSG_CLOSEDSREQ);
    dsm.Always(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, Doing([&dsm](const scripted::Call&, TW_MEMREF) {
        // The join means the message is already queued when MSG_ENABLEDS returns. It cannot
        // deadlock, because PostMessage does not wait for the window to handle the message.
        std::thread([parent = dsm.parent] { PostMessage(parent, kCloseRequest, 0, 0); }).join();
    }));
    SetDllDirectory(SCRIPTED_DSM_DIR);

    auto form = std::make_unique<TForm1>();
    const HWND window = form->Handle();
    // This procedure is replaced while a session is open, so its return is the sign that the
    // session has ended.
    const WNDPROC ownProcedure = GetWindowLong(window, GWL_WNDPROC);
    TUlvoTwain* twain = form->UlvoTwain1;
    std::vector<std::string> reports;
    twain->OnErrorMessage = [&](TComponent*, const std::string& text) { reports.push_back(text); };

    for (int session = 0; session < 2; ++session) {
        // The call record runs on across both sessions; this index marks where the current one
        // starts.
        const std::size_t first = dsm.calls.size();
        QTest::mouseClick(form->Button6, Qt::LeftButton);
        EXPECT_NE(GetWindowLong(window, GWL_WNDPROC), ownProcedure);
        // The wait runs the message loop; without it the posted close request would never reach
        // the window.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return GetWindowLong(window, GWL_WNDPROC) == ownProcedure; }, 5000));

        CallNames names;
        std::vector<scripted::Call> offers;
        // Event offers are set apart because their number depends on which messages the loop
        // happens to carry, while the other calls have a fixed order.
        for (std::size_t i = first; i < dsm.calls.size(); ++i) {
            if (dsm.calls[i].dat == DAT_EVENT)
                offers.push_back(dsm.calls[i]);
            else
                names.push_back(dsm.calls[i].Name());
        }
        EXPECT_EQ(names,
            (CallNames { "DG_CONTROL/DAT_PARENT/MSG_OPENDSM", "DG_CONTROL/DAT_IDENTITY/MSG_OPENDS",
                "DG_CONTROL/DAT_CAPABILITY/MSG_SET", "DG_CONTROL/DAT_USERINTERFACE/MSG_ENABLEDS",
                "DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS", "DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS",
                "DG_CONTROL/DAT_PARENT/MSG_CLOSEDSM" }));
        ASSERT_FALSE(offers.empty());
        // The close request must be the last message offered, since handling it ends the session.
        EXPECT_EQ(offers.back().event.hwnd, window);
        EXPECT_EQ(offers.back().event.message, kCloseRequest);
        EXPECT_EQ(dsm.calls[first].Data<HWND>(), window);
        // The first open carries application id 0 and the second 101, so the identity is kept
        // between sessions. The unary plus passes a copied value instead of a reference to the
        // struct's field.
        EXPECT_EQ(+dsm.calls[first].origin.Id, session == 0 ? 0u : 101u);
    }
    EXPECT_TRUE(reports.empty());

    // The window's own procedure works as before: it still closes the window.
    form->show();
    // Without this check a form that never appeared would pass the test below.
    ASSERT_TRUE(form->isVisible());
    SendMessage(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(form->isVisible());

    // A third session is still open when the window goes.
    dsm.standing.clear();
    // With the standing answers cleared, enabling the source posts no close request, so this
    // session stays open.
    QTest::mouseClick(form->Button6, Qt::LeftButton);
    const std::size_t beforeEnd = dsm.calls.size();
    // Destroying the form must itself disable the source, close it and close the manager, in that
    // order.
    form.reset();
    CallNames last;
    for (std::size_t i = beforeEnd; i < dsm.calls.size(); ++i)
        last.push_back(dsm.calls[i].Name());
    EXPECT_EQ(last,
        (CallNames { "DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS", "DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS",
            "DG_CONTROL/DAT_PARENT/MSG_CLOSEDSM" }));
    SetDllDirectory(nullptr);
    EXPECT_EQ(GlobalBlockCount(), blocksBefore);
}

} // namespace

namespace {

constexpr UINT kImagesReady = WM_USER + 78;

// A DIB block of one colour.
HGLOBAL SolidDib(int width, int height, TColor colour)
{
    return DibBlock(SolidShape(width, height, colour));
}

// Compares the three low bytes one by one with a tolerance of 24, because JPEG does not keep
// colours exactly. A channel of 0x20 matches 0x38 (24 apart) but not 0x39. The top byte is
// ignored.
bool Near(TColor a, TColor b)
{
    for (int shift = 0; shift < 24; shift += 8) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d < -24 || d > 24)
            return false;
    }
    return true;
}

// The main window with a scripted source that has `images` ready once it is
// enabled; each image is a block, or 0 for a cancelled one.
class ScanThroughTheWindow : public ::testing::Test {
protected:
    // The form is built last, when Application, the dialog answers, the scripted manager and the
    // library directory are all in place.
    ScanThroughTheWindow()
    {
        Application = &app;
        app.SetTitle("图片合并工具");
        TFileDialog::SetAnswerer([this](const TFileDialog&) -> std::optional<std::string> {
            // An unexpected dialog gets no file name; calling front() on an empty queue would be
            // undefined.
            if (answers.empty())
                return std::nullopt;
            auto answer = answers.front();
            answers.pop_front();
            return answer;
        });
        blocksBefore = GlobalBlockCount();
        dsm.Reset();
        dsm.source = ScriptedSourceIdentity();
        dsm.events[kImagesReady] = Answer(TWRC_DSEVENT, MSG_XFERREADY);
        dsm.Always(
            DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, Doing([this](const scripted::Call&, TW_MEMREF) {
                std::thread([parent = dsm.parent] { PostMessage(parent, kImagesReady, 0, 0); }).join();
            }));
        SetDllDirectory(SCRIPTED_DSM_DIR);
        form = std::make_unique<TForm1>();
    }
    ~ScanThroughTheWindow() override
    {
        // The form goes first because a test may leave a session open, and closing it still needs
        // the scripted manager.
        form.reset();
        dsm.Reset();
        SetDllDirectory(nullptr);
        TFileDialog::SetAnswerer(nullptr);
        Application = saved;
        EXPECT_EQ(GlobalBlockCount(), blocksBefore);
    }
    // Queues one transfer and one end-of-transfer reply for each image, clicks the scan button and
    // waits for the session to close. A failed ASSERT here leaves only this helper; the calling
    // test carries on.
    void Scan(const std::vector<HGLOBAL>& images)
    {
        for (std::size_t i = 0; i < images.size(); ++i) {
            dsm.Queue(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET,
                NativeImage(images[i], images[i] ? TWRC_XFERDONE : TWRC_CANCEL));
            // Tells how many images are still to come: for three images 2, 1, 0, and the 0 ends
            // the session.
            dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER,
                Pending(static_cast<TW_UINT16>(images.size() - 1 - i)));
        }
        // Pictures may already be in the list, so the wait counts from here. Cancelled images
        // count too.
        const std::int32_t before = PictureCount;
        QTest::mouseClick(form->Button6, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return PictureCount == before + static_cast<std::int32_t>(images.size()); }, 5000));
        // The session closed itself after the last image.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return dsm.Names().back() == "DG_CONTROL/DAT_PARENT/MSG_CLOSEDSM"; }, 5000));
    }
    static std::string JpegOf(const std::string& path, TColor colour, int width, int height)
    {
        TJPEGImage jpeg;
        jpeg.TakeBitmap(SolidBitmap(width, height, colour));
        jpeg.WriteJpegFile(path);
        return path;
    }
    // Takes the number as the window shows it, from 1, so Entry(1) is Pictures[0].
    const TBitmap& Entry(int number) const
    {
        return Pictures[static_cast<std::size_t>(number - 1)]->Picture();
    }

    // Initialised before the constructor body replaces Application, so it holds the earlier
    // pointer for the destructor.
    TApplication* saved = Application;
    TApplication app;
    ErrorBoxRecorder boxes;
    scripted::State& dsm = ScriptedManager();
    std::size_t blocksBefore = 0;
    std::deque<std::optional<std::string>> answers;
    QTemporaryDir folder;
    std::unique_ptr<TForm1> form;
};

TEST_F(ScanThroughTheWindow, ThreeScannedImagesAreAppendedInOrder)
{
    Scan({ SolidDib(4, 3, 0x0000FF), SolidDib(5, 2, 0x00FF00), SolidDib(6, 1, 0xFF0000) });
    ASSERT_EQ(PictureCount, 3);
    EXPECT_EQ(CurrentNumber, 3);
    EXPECT_EQ(form->Label1->text(), "3");
    EXPECT_EQ(form->Label2->text(), "3");
    const TColor colours[] = { 0x0000FF, 0x00FF00, 0xFF0000 };
    for (int i = 1; i <= 3; ++i) {
        // The widths 4, 5 and 6 differ so that a swapped pair would show.
        EXPECT_EQ(Entry(i).Width(), 3 + i);
        EXPECT_EQ(Entry(i).Pixel(0, 0), colours[i - 1]);
    }
    EXPECT_EQ(form->Image1->Picture().Width(), 6) << "the view shows the last";
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(ScanThroughTheWindow, ScansAndFilesMergeIntoOnePicture)
{
    const std::string first = JpegOf(folder.filePath("a.jpg").toStdString(), 0x2020E0, 40, 16);
    const std::string last = JpegOf(folder.filePath("b.jpg").toStdString(), 0xE02020, 24, 8);
    answers.push_back(first);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // An image, a cancelled one, and another image.
    Scan({ SolidDib(64, 24, 0x20E020), 0, SolidDib(32, 16, 0x808080) });
    answers.push_back(last);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // One file, three deliveries including the cancelled one, and one more file.
    ASSERT_EQ(PictureCount, 5);
    EXPECT_TRUE(Entry(3).Empty()) << "a delivery without image is an empty entry";

    const std::string output = folder.filePath("joined.jpg").toStdString();
    answers.push_back(output);
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    // The streamed front() is evaluated only if the assertion fails, when the list has an entry.
    ASSERT_TRUE(boxes.texts.empty()) << boxes.texts.front();

    TJPEGImage joined;
    joined.ReadJpegFile(output);
    // The widest part sets the width, and the heights add up to 64; the empty entry adds nothing.
    EXPECT_EQ(joined.Width(), 64);
    EXPECT_EQ(joined.Height(), 16 + 24 + 16 + 8);
    TBitmap pixels;
    joined.CopyToBitmap(pixels);
    // Each part centred on white, in the order collected.
    EXPECT_TRUE(Near(pixels.Pixel(32, 8), 0x2020E0)) << std::hex << pixels.Pixel(32, 8);
    // The 40-pixel part starts at column (64 - 40) / 2 = 12, so column 2 is margin.
    EXPECT_TRUE(Near(pixels.Pixel(2, 8), clWhite));
    EXPECT_TRUE(Near(pixels.Pixel(32, 28), 0x20E020));
    // This part fills the whole width, so it is coloured even at column 2.
    EXPECT_TRUE(Near(pixels.Pixel(2, 28), 0x20E020));
    EXPECT_TRUE(Near(pixels.Pixel(32, 48), 0x808080));
    // The 32-pixel part covers columns 16 to 47 of rows 40 to 55.
    EXPECT_TRUE(Near(pixels.Pixel(4, 48), clWhite));
    EXPECT_TRUE(Near(pixels.Pixel(32, 60), 0xE02020)) << std::hex << pixels.Pixel(32, 60);
    // The last part covers columns 20 to 43 of rows 56 to 63, so column 60 is margin on the right.
    EXPECT_TRUE(Near(pixels.Pixel(60, 60), clWhite));
}

TEST_F(ScanThroughTheWindow, ASourceThatKeepsFailingToEndImagesLeavesTheListSmall)
{
    // One image with five more announced; from then on every image fails
    // and so does every end of transfer, which leaves Count at five.
    dsm.Queue(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, NativeImage(SolidDib(4, 3, 0x0000FF)));
    dsm.Queue(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Pending(5));
    // Standing answers, so the failures go on however often the program asks; only the close of
    // the session can end the loop.
    dsm.Always(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, Answer(TWRC_FAILURE));
    dsm.Always(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Answer(TWRC_FAILURE));
    QTest::mouseClick(form->Button6, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !dsm.Names().empty() && dsm.Names().back() == "DG_CONTROL/DAT_PARENT/MSG_CLOSEDSM"; },
        5000))
        << "waited 5 s for the session to close";
    // The session gives up after the first failed image, although five were still announced.
    EXPECT_EQ(PictureCount, 2) << "the image and one empty entry for the failed one";
    EXPECT_EQ(form->Label1->text(), "2");
    EXPECT_EQ(Entry(1).Width(), 4);
    EXPECT_TRUE(Entry(2).Empty());
    EXPECT_TRUE(boxes.texts.empty());

    // The session is closed, so the button starts a new one.
    dsm.standing.clear();
    const std::size_t before = dsm.calls.size();
    QTest::mouseClick(form->Button6, Qt::LeftButton);
    // Guards the index below: without a new call, calls[before] would be out of range.
    ASSERT_GT(dsm.calls.size(), before);
    EXPECT_EQ(dsm.calls[before].Name(), "DG_CONTROL/DAT_PARENT/MSG_OPENDSM");
}

TEST_F(ScanThroughTheWindow, WithoutAManagerLibraryTheButtonDoesNothing)
{
    QTemporaryDir empty;
    // Replaces the directory set by the fixture after the form is built; the click then finds no
    // manager library to load.
    SetDllDirectory(empty.path().toUtf8().constData());
    const WNDPROC own = GetWindowLong(form->Handle(), GWL_WNDPROC);
    QTest::mouseClick(form->Button6, Qt::LeftButton);
    // Lets anything the click may have posted take effect before the checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(PictureCount, 0);
    EXPECT_EQ(form->Label1->text(), "0");
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_TRUE(dsm.calls.empty());
    // An unchanged procedure shows that no session took hold of the window.
    EXPECT_EQ(GetWindowLong(form->Handle(), GWL_WNDPROC), own);
}

} // namespace
