/*
 * Checks how window messages travel between the hooked parent window, the scripted source and the
 * window's original procedure. While a source is open, each message is offered to it first as an
 * MSG_PROCESSEVENT call, and its answer decides whether the window still gets the message and
 * whether the session closes. Tests script that answer in dsm.events, send a message, and then
 * read dsm.calls for what the manager was asked and delivered for what reached the window. A
 * session started by Acquire makes calls of its own, so most tests remember the call count before
 * sending.
 */
#include "ScannerFixture.h"

#include "platform/Modules.h"

#include <QCoreApplication>
#include <QTest>
#include <thread>

namespace {

using scripted::Answer;
using scripted::Doing;
using CallNames = std::vector<std::string>;

// The message for which the tests script an answer. Messages without an entry in dsm.events are
// left unclaimed.
constexpr UINT kSourceMessage = WM_USER + 20;

using RoutingTest = ScannerTest;

// Looks at the window before any session, after one has been closed, and at the component's
// routines called directly. In each case the original procedure answers and the manager sees no
// call.
TEST_F(RoutingTest, WithNoSourceOpenMessagesGoStraightToTheWindowAndNothingIsSent)
{
    EXPECT_EQ(SendMessage(window, WM_USER, 1, 2), kOriginalResult);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(dsm.calls.empty());

    twain->Acquire(true);
    twain->CloseSession();
    const std::size_t before = dsm.calls.size();
    EXPECT_EQ(SendMessage(window, WM_USER, 3, 4), kOriginalResult);
    EXPECT_EQ(dsm.calls.size(), before);

    // The routine itself offers nothing when no source is open.
    TMessage message { WM_USER, 5, 6, 0 };
    // False means unclaimed, so ParentWindowProc passes the message on and puts the window's
    // answer in Result.
    EXPECT_FALSE(twain->ProcessSourceMessage(message, window));
    twain->ParentWindowProc(message);
    EXPECT_EQ(message.Result, kOriginalResult);
    EXPECT_EQ(dsm.calls.size(), before);
}

// Follows one message through both stops: the offer must carry its values in a MSG, and the window
// must then get the same values. The negative lParam would show a lost sign.
TEST_F(RoutingTest, AnUnclaimedMessageIsOfferedToTheSourceAndThenReachesTheWindowUnchanged)
{
    twain->Acquire(true);
    const std::size_t before = dsm.calls.size();

    EXPECT_EQ(SendMessage(window, WM_USER + 5, 7, -3), kOriginalResult);

    ASSERT_EQ(dsm.calls.size(), before + 1);
    const scripted::Call& offer = dsm.calls[before];
    EXPECT_TRUE(offer.Is(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT));
    EXPECT_TRUE(offer.toSource);
    // The unary plus compares copies of the values, because EXPECT_EQ binds references and fields
    // of packed TWAIN structures do not allow that.
    EXPECT_EQ(+offer.dest.Id, +ScriptedSourceIdentity().Id);
    EXPECT_EQ(offer.Data<TW_EVENT>().TWMessage, MSG_NULL);
    EXPECT_NE(offer.Data<TW_EVENT>().pEvent, nullptr);
    EXPECT_EQ(offer.event.hwnd, window);
    EXPECT_EQ(offer.event.message, WM_USER + 5);
    EXPECT_EQ(offer.event.wParam, 7u);
    EXPECT_EQ(offer.event.lParam, -3);
    // A window procedure is not given a time or a cursor position, so these fields are zero.
    EXPECT_EQ(offer.event.time, 0u);
    EXPECT_EQ(offer.event.pt.x, 0);
    EXPECT_EQ(offer.event.pt.y, 0);

    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].message, WM_USER + 5);
    EXPECT_EQ(delivered[0].wParam, 7u);
    EXPECT_EQ(delivered[0].lParam, -3);
}

// The source gets a pointer to the MSG itself, so its edits have to be read back before the
// message goes on to the window.
TEST_F(RoutingTest, WhatTheSourceChangesInTheMessageIsWhatTheWindowGets)
{
    twain->Acquire(true);
    dsm.events[kSourceMessage] = Doing([](const scripted::Call&, TW_MEMREF data) {
        auto* offered = static_cast<MSG*>(static_cast<pTW_EVENT>(data)->pEvent);
        offered->message = WM_USER + 21;
        offered->wParam = 99;
        offered->lParam = -99;
    });
    SendMessage(window, kSourceMessage, 1, 1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].message, WM_USER + 21);
    EXPECT_EQ(delivered[0].wParam, 99u);
    EXPECT_EQ(delivered[0].lParam, -99);
}

// Opening the source is enough for messages to be offered. It need not be enabled, as it would be
// after Acquire.
TEST_F(RoutingTest, MessagesAreOfferedFromTheMomentTheSourceIsOpen)
{
    ASSERT_EQ(twain->OpenDSM(), TWRC_SUCCESS);
    ASSERT_EQ(twain->OpenDS(), TWRC_SUCCESS);
    ASSERT_FALSE(twain->DSEnabled);
    SendMessage(window, WM_USER, 0, 0);
    EXPECT_EQ(dsm.Calls(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT).size(), 1u);
}

// What the source answers to one message, and what follows.
struct EventCase {
    // Also the suffix of the generated test's name, so it must be unique and consist of letters,
    // digits and underscores.
    std::string name;
    TW_UINT16 code;
    // What the source writes into TWMessage. It is acted on separately from the code, which alone
    // decides whether the window gets the message.
    TW_UINT16 twMessage;
    bool reachesWindow;
    bool sessionClosed;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const EventCase& row, std::ostream* out)
{
    *out << row.name;
}

const std::vector<EventCase> kEventCases = {
    { "NotClaimed", TWRC_NOTDSEVENT, MSG_NULL, true, false },
    { "Claimed", TWRC_DSEVENT, MSG_NULL, false, false },
    // The native transfer runs; the source has no image, so it is ended and
    // the session closed.
    { "ClaimedTransferReady", TWRC_DSEVENT, MSG_XFERREADY, false, true },
    { "ClaimedCloseRequest", TWRC_DSEVENT, MSG_CLOSEDSREQ, false, true },
    { "ClaimedCloseOk", TWRC_DSEVENT, MSG_CLOSEDSOK, false, true },
    // TWMessage counts whatever the code.
    { "UnclaimedCloseRequest", TWRC_NOTDSEVENT, MSG_CLOSEDSREQ, true, true },
    { "FailedCloseOk", TWRC_FAILURE, MSG_CLOSEDSOK, true, true },
    { "UnknownTwMessage", TWRC_DSEVENT, 0x0999, false, false },
};

class SourceEvent : public ScannerTest, public ::testing::WithParamInterface<EventCase> { };

// Sends one message per row and checks both halves of the answer: the code against what the window
// received, and TWMessage against the calls that followed.
TEST_P(SourceEvent, IsClaimedAndActedOnAsTheSourceSays)
{
    const EventCase& row = GetParam();
    twain->Acquire(true);
    dsm.events[kSourceMessage] = Answer(row.code, row.twMessage);
    const std::size_t before = dsm.calls.size();

    const LRESULT result = SendMessage(window, kSourceMessage, 5, 6);

    EXPECT_EQ(delivered.size(), row.reachesWindow ? 1u : 0u);
    // A claimed message returns the source's code to the sender, an unclaimed one whatever the
    // window's own procedure returned.
    EXPECT_EQ(result, row.reachesWindow ? kOriginalResult : row.code);
    EXPECT_EQ(dsm.calls[before].Name(), "DG_CONTROL/DAT_EVENT/MSG_PROCESSEVENT");
    if (row.sessionClosed) {
        // All of it before the message's handling ended.
        CallNames expected { kDisableDS, kCloseDS, kCloseDSM };
        // A ready transfer is fetched and ended first, and only then is the session taken down in
        // the usual order. The offer itself is not in the list, because NamesFrom leaves out
        // DAT_EVENT calls.
        if (row.twMessage == MSG_XFERREADY)
            expected.insert(expected.begin(),
                { "DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET", "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER" });
        EXPECT_EQ(NamesFrom(before), expected);
        EXPECT_TRUE(AllClosed());
        EXPECT_FALSE(twain->WndProcThunk);
    } else {
        EXPECT_EQ(NamesFrom(before), CallNames {});
        EXPECT_TRUE(twain->DSEnabled);
    }
    EXPECT_TRUE(reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SourceEvent, ::testing::ValuesIn(kEventCases),
    [](const ::testing::TestParamInfo<EventCase>& p) { return p.param.name; });

// Posting only queues the message, so even after the thread has been joined the session is still
// open. It closes once qWaitFor runs the event loop on the test's thread, and the claimed message
// never reaches the window.
TEST_F(RoutingTest, ACloseRequestPostedFromAnotherThreadClosesTheSessionThroughTheEventLoop)
{
    dsm.events[kSourceMessage] = Answer(TWRC_DSEVENT, MSG_CLOSEDSREQ);
    twain->Acquire(true);
    std::thread source([parent = dsm.parent] { PostMessage(parent, kSourceMessage, 0, 0); });
    source.join();
    EXPECT_TRUE(twain->DSMOpen) << "nothing happens before the loop delivers it";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !twain->DSMOpen; }, 5000));
    EXPECT_TRUE(AllClosed());
    EXPECT_TRUE(delivered.empty());
}

// A nested message closes the session while the manager's code for the outer one is still on the
// stack. Unloading the library at that point would pull away the code that the inner call returns
// to, so the release has to wait for the outermost call.
TEST_F(RoutingTest, TheManagerIsReleasedOnlyWhenItsOutermostCallHasReturned)
{
    constexpr UINT kNested = WM_USER + 30;
    twain->Acquire(true);
    // Kept in a local because the component's own handle is 0 once the session has closed.
    const HMODULE library = twain->DSMLibrary;
    dsm.events[kNested] = Answer(TWRC_DSEVENT, MSG_CLOSEDSREQ);
    bool closedInside = false;
    bool loadedInside = false;
    // A source that handles a message of its own while it processes one.
    dsm.events[kSourceMessage] = Doing(
        [&](const scripted::Call&, TW_MEMREF) {
            // SendMessage runs the whole inner message before it returns, so the two flags below
            // describe the state after the close but still inside the outer call.
            SendMessage(dsm.parent, kNested, 0, 0);
            closedInside = !twain->DSMOpen;
            loadedInside = GetProcAddress(library, "DSM_Entry") != nullptr;
        },
        TWRC_NOTDSEVENT);

    EXPECT_EQ(SendMessage(window, kSourceMessage, 0, 0), kOriginalResult);
    EXPECT_TRUE(closedInside);
    EXPECT_TRUE(loadedInside) << "the library stays while its code runs";
    EXPECT_EQ(GetProcAddress(library, "DSM_Entry"), nullptr) << "and goes after";
    EXPECT_TRUE(AllClosed());
}

// Other code may have saved the hooked procedure as its own predecessor and call it later. After
// the component is gone, the old thunk must still pass messages to the original procedure.
TEST_F(RoutingTest, AThunkKeptElsewhereOutlivesTheComponentSafely)
{
    twain->Acquire(true);
    const WNDPROC kept = GetWindowLong(window, GWL_WNDPROC);
    ASSERT_EQ(kept, twain->WndProcThunk);
    DestroyTwain();
    EXPECT_EQ(CallWindowProc(kept, window, WM_USER, 8, 9), kOriginalResult);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].wParam, 8u);
}

} // namespace
