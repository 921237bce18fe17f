#include "ScannerFixture.h"
#include "Unit1.h"

#include "platform/GlobalMemory.h"
#include "platform/Modules.h"

#include <QPushButton>
#include <QTest>
#include <cstring>
#include <gtest/gtest.h>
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
    const std::size_t blocksBefore = GlobalBlockCount();
    scripted::State& dsm = ScriptedManager();
    dsm.Reset();
    std::strcpy(dsm.source.ProductName, "Scripted Source");
    dsm.source.Id = 3;
    dsm.events[kCloseRequest] = Answer(TWRC_DSEVENT, MSG_CLOSEDSREQ);
    dsm.Always(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, Doing([&dsm](const scripted::Call&, TW_MEMREF) {
        std::thread([parent = dsm.parent] { PostMessage(parent, kCloseRequest, 0, 0); }).join();
    }));
    SetDllDirectory(SCRIPTED_DSM_DIR);

    auto form = std::make_unique<TForm1>();
    const HWND window = form->Handle();
    const WNDPROC ownProcedure = GetWindowLong(window, GWL_WNDPROC);
    TUlvoTwain* twain = form->UlvoTwain1;
    std::vector<std::string> reports;
    twain->OnErrorMessage = [&](TComponent*, const std::string& text) { reports.push_back(text); };

    for (int session = 0; session < 2; ++session) {
        const std::size_t first = dsm.calls.size();
        QTest::mouseClick(form->Button6, Qt::LeftButton);
        EXPECT_NE(GetWindowLong(window, GWL_WNDPROC), ownProcedure);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return GetWindowLong(window, GWL_WNDPROC) == ownProcedure; }, 5000));

        CallNames names;
        std::vector<scripted::Call> offers;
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
        EXPECT_EQ(offers.back().event.hwnd, window);
        EXPECT_EQ(offers.back().event.message, kCloseRequest);
        EXPECT_EQ(dsm.calls[first].Data<HWND>(), window);
        EXPECT_EQ(+dsm.calls[first].origin.Id, session == 0 ? 0u : 101u);
    }
    EXPECT_TRUE(reports.empty());

    // The window's own procedure works as before: it still closes the window.
    form->show();
    ASSERT_TRUE(form->isVisible());
    SendMessage(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(form->isVisible());

    // A third session is still open when the window goes.
    dsm.standing.clear();
    QTest::mouseClick(form->Button6, Qt::LeftButton);
    const std::size_t beforeEnd = dsm.calls.size();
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
