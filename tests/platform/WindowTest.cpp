/*
 * Tests window messages on a TForm and the ownership of components. A form's handle leads to its
 * window procedure, which can be read, replaced and chained to. SendMessage runs the procedure at
 * once and returns its result, while PostMessage leaves the message waiting for the event loop, so
 * tests that expect a posted message to arrive call processEvents first.
 */
#include "platform/Component.h"
#include "platform/Exceptions.h"
#include "platform/WinApi.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

struct Call {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

TEST(WindowProcedure, ReplacedProcedureSeesMessagesAndCanChainToTheOld)
{
    TForm form;
    const HWND hwnd = form.Handle();
    ASSERT_NE(hwnd, 0u);
    EXPECT_EQ(form.Handle(), hwnd);

    std::vector<Call> seenByNew;
    const WNDPROC old = GetWindowLong(hwnd, GWL_WNDPROC);
    ASSERT_TRUE(old);
    // Answers WM_USER itself and hands other messages to the old procedure. Both sends below are
    // recorded, but only the first returns 42; the second gets the old procedure's 0.
    WNDPROC mine = MakeWindowProc([&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        seenByNew.push_back({ m, wp, lp });
        return m == WM_USER ? 42 : CallWindowProc(old, w, m, wp, lp);
    });
    EXPECT_EQ(SetWindowLong(hwnd, GWL_WNDPROC, mine), old);
    EXPECT_EQ(SendMessage(hwnd, WM_USER, 7, -3), 42);
    EXPECT_EQ(SendMessage(hwnd, WM_USER + 1, 0, 0), 0);
    ASSERT_EQ(seenByNew.size(), 2u);
    EXPECT_EQ(seenByNew[0].wParam, 7u);
    EXPECT_EQ(seenByNew[0].lParam, -3);

    EXPECT_EQ(SetWindowLong(hwnd, GWL_WNDPROC, old), mine);
    // With the old procedure back, the same message gives 0 in place of 42 and the record stays at
    // two entries.
    EXPECT_EQ(SendMessage(hwnd, WM_USER, 0, 0), 0);
    EXPECT_EQ(seenByNew.size(), 2u);
}

TEST(WindowProcedure, BadHandlesAndIndexesFailSafely)
{
    EXPECT_FALSE(GetWindowLong(12345, GWL_WNDPROC));
    EXPECT_FALSE(
        SetWindowLong(12345, GWL_WNDPROC, MakeWindowProc([](HWND, UINT, WPARAM, LPARAM) { return 0; })));
    EXPECT_EQ(SendMessage(12345, WM_USER, 0, 0), 0);
    EXPECT_EQ(PostMessage(12345, WM_USER, 0, 0), 0);
    TForm form;
    // The window is real this time; the index alone makes the result empty.
    EXPECT_FALSE(GetWindowLong(form.Handle(), -21));
}

TEST(WindowProcedure, ProcedureReleasedWhileItRunsFinishesNormally)
{
    TForm form;
    const HWND hwnd = form.Handle();
    const WNDPROC original = GetWindowLong(hwnd, GWL_WNDPROC);
    int captured = 99;
    // The number is copied into the closure, so returning it reads the procedure's own storage
    // after the window and the test have both let go. The sender must hold a reference until the
    // call returns.
    WNDPROC thunk = MakeWindowProc([&thunk, &original, captured](HWND w, UINT, WPARAM, LPARAM) -> LRESULT {
        SetWindowLong(w, GWL_WNDPROC, original);
        thunk.reset(); // the last outside reference goes while this call runs
        return captured;
    });
    SetWindowLong(hwnd, GWL_WNDPROC, thunk);
    EXPECT_EQ(SendMessage(hwnd, WM_USER, 0, 0), 99);
    EXPECT_FALSE(thunk);
    EXPECT_EQ(GetWindowLong(hwnd, GWL_WNDPROC), original);
}

TEST(WindowProcedure, PostedMessagesArriveThroughTheEventLoopFromAnyThread)
{
    TForm form;
    const HWND hwnd = form.Handle();
    std::vector<Call> seen;
    SetWindowLong(hwnd, GWL_WNDPROC, MakeWindowProc([&](HWND, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        seen.push_back({ m, wp, lp });
        return 0;
    }));
    EXPECT_EQ(PostMessage(hwnd, WM_USER, 1, 0), 1);
    std::thread worker([hwnd] { PostMessage(hwnd, WM_USER, 2, 0); });
    // Joining before the loop runs fixes the order: message 1 is queued before message 2.
    worker.join();
    EXPECT_TRUE(seen.empty()); // nothing before the loop runs
    QCoreApplication::processEvents();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].wParam, 1u);
    EXPECT_EQ(seen[1].wParam, 2u);
}

TEST(WindowProcedure, AnErrorInAPostedMessageIsShownAndTheLoopGoesOn)
{
    ErrorBoxRecorder boxes;
    TForm form;
    const HWND hwnd = form.Handle();
    std::vector<WPARAM> handled;
    SetWindowLong(hwnd, GWL_WNDPROC, MakeWindowProc([&](HWND, UINT, WPARAM wp, LPARAM) -> LRESULT {
        // Thrown before the push, so message 1 leaves no entry in handled. Message 2 must still
        // arrive in the same processEvents call.
        if (wp == 1)
            throw EOutOfResources();
        handled.push_back(wp);
        return 0;
    }));
    PostMessage(hwnd, WM_USER, 1, 0);
    PostMessage(hwnd, WM_USER, 2, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.texts, (std::vector<std::string> { "Out of system resources." }));
    EXPECT_EQ(handled, (std::vector<WPARAM> { 2 }));
}

TEST(WindowProcedure, MessagesForADestroyedWindowAreDropped)
{
    HWND hwnd = 0;
    {
        TForm form;
        hwnd = form.Handle();
        // Still waiting when the form goes out of scope, so the queue holds a message for a window
        // that no longer exists.
        PostMessage(hwnd, WM_USER, 0, 0);
    }
    EXPECT_FALSE(IsWindow(hwnd));
    QCoreApplication::processEvents(); // must not reach the dead window
    EXPECT_EQ(PostMessage(hwnd, WM_USER, 0, 0), 0);
}

TEST(WindowProcedure, CloseMessageClosesTheForm)
{
    TForm form;
    form.show();
    ASSERT_TRUE(form.isVisible());
    // Sent, not posted, so the form must be hidden on return without a turn of the event loop.
    SendMessage(form.Handle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(form.isVisible());
}

// Logs its id when destroyed. The derived destructor body runs before the base destructor, so an
// owner's id comes ahead of the ids of what it owns.
struct Probe : TComponent {
    Probe(TComponent* owner, std::vector<int>& log, int id)
        : TComponent(owner)
        , log_(log)
        , id_(id)
    {
    }
    ~Probe() override { log_.push_back(id_); }
    std::vector<int>& log_;
    int id_;
};

TEST(Components, OwnerDestroysWhatItOwnsLastMadeFirst)
{
    std::vector<int> log;
    auto* owner = new TForm();
    new Probe(owner, log, 1);
    auto* second = new Probe(owner, log, 2);
    new Probe(second, log, 3);
    new Probe(owner, log, 4);
    // Only 1, 2 and 4 belong to the form directly; 3 belongs to 2. Deleting in reverse order logs
    // 4, then 2 followed by its own 3, then 1.
    EXPECT_EQ(owner->Components().size(), 3u);
    delete owner;
    // Each runs its own destructor before its owned components go.
    EXPECT_EQ(log, (std::vector<int> { 4, 2, 3, 1 }));
}

} // namespace
