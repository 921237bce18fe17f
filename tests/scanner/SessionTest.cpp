/*
 * Checks how the component builds, runs and tears down a scan session, by comparing the triplets
 * it sends, the state it ends in and the errors it reports. A test first scripts the manager's
 * replies, then calls Acquire, CloseSession or a single stage, and reads back dsm.calls and
 * reports. Replies have to be queued before the call that uses them, and each is used once, so a
 * later session in the same test meets the default answers. Failures of single stages are rows of
 * one table, run by one parameterized test that also proves a new session can follow.
 */
#include "ScannerFixture.h"

#include "platform/Component.h"
#include "platform/Exceptions.h"
#include "platform/GlobalMemory.h"
#include "platform/Modules.h"

#include <cstring>
#include <functional>
#include <optional>
#include <utility>

namespace {

using scripted::Answer;
using scripted::Doing;
using CallNames = std::vector<std::string>;

TEST(Construction, NeedsAnOwnerThatIsAWindowedControl)
{
    // Expecting Exception also accepts types derived from it, so the try block below runs the same
    // construction again to rule out EInvalidCast.
    EXPECT_THROW(TUlvoTwain(nullptr), Exception);
    try {
        TUlvoTwain orphan(nullptr);
    } catch (const EInvalidCast&) {
        ADD_FAILURE() << "no owner is not a bad type cast";
    } catch (const Exception&) {
    }

    TComponent notAWindow(nullptr);
    // Braces are needed: with parentheses the statement would declare a reference named notAWindow
    // instead of constructing a component.
    EXPECT_THROW(TUlvoTwain { &notAWindow }, EInvalidCast);
    // A failed construction leaves nothing behind with the owner.
    EXPECT_TRUE(notAWindow.Components().empty());
}

TEST(Construction, TakesTheOwnersHandleMakingItIfNeeded)
{
    TForm form;
    ASSERT_FALSE(form.HandleAllocated());
    // Not deleted here, because the form owns the component and destroys it along with itself.
    auto* twain = new TestTwain(&form);
    EXPECT_TRUE(form.HandleAllocated());
    EXPECT_EQ(twain->ParentHandle, form.Handle());
    EXPECT_EQ(twain->Owner(), &form);
}

TEST(Construction, StartsClosedWithTheDesignDefaults)
{
    TForm form;
    // Declared after the form, so it is destroyed first and the form is not left owning an object
    // on the stack.
    TestTwain twain(&form);
    EXPECT_FALSE(twain.DSMOpen);
    EXPECT_FALSE(twain.DSOpen);
    EXPECT_FALSE(twain.DSEnabled);
    EXPECT_FALSE(twain.Hooked);
    EXPECT_FALSE(twain.AutoFeed);
    EXPECT_EQ(twain.TransferType, doNativeTransfer);
    EXPECT_EQ(twain.DSMLibrary, 0u);
    EXPECT_EQ(twain.DSMEntry, nullptr);
    EXPECT_FALSE(twain.WndProcThunk);
    const TW_IDENTITY zero {};
    EXPECT_EQ(std::memcmp(&twain.SourceIdentity, &zero, sizeof(zero)), 0);
    EXPECT_FALSE(twain.OnCaptrue);
    EXPECT_FALSE(twain.OnErrorMessage);
    EXPECT_FALSE(twain.OnFileNameNeeded);
}

// The application identity as bytes at the standard's offsets, written
// without our record declarations.
std::vector<std::uint8_t> ExpectedIdentityBytes(std::uint32_t id)
{
    // The size adds up as 4 bytes of Id, 42 of Version (four 16-bit fields and a 34-byte string),
    // 8 for the fields at 46, 48 and 50, and three 34-byte strings: 4 + 42 + 8 + 102 = 156.
    std::vector<std::uint8_t> bytes(156, 0);
    // Low byte first, and put32 below writes the low half first: Id 101 becomes 65 00 00 00 in
    // hex.
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        bytes[at] = v & 0xff;
        bytes[at + 1] = v >> 8;
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xffff);
        put16(at + 2, v >> 16);
    };
    // No terminator is copied; the zero fill supplies it and the unused tail of each string.
    auto putText
        = [&](std::size_t at, const char* text) { std::memcpy(&bytes[at], text, std::strlen(text)); };
    put32(0, id);
    put16(4, 4); // Version.MajorNum
    put16(6, 0); // Version.MinorNum
    put16(8, 41); // TWLG_CHINESE_SIMPLIFIED
    put16(10, 86); // TWCY_CHINA
    putText(12, "UlvoTwain 4.0 08/02/2004");
    put16(46, 1);
    put16(48, 7);
    put32(50, 3);
    putText(54, "Manufacturer");
    putText(88, "TWAIN Component");
    putText(122, "Velmorant");
    return bytes;
}

// Comparing whole records as bytes also covers what follows a string's terminator, so leftovers in
// an identity make a test fail where a text comparison would pass.
std::vector<std::uint8_t> Bytes(const TW_IDENTITY& identity)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&identity);
    return { p, p + sizeof(identity) };
}

using SessionTest = ScannerTest;

TEST_F(SessionTest, OpeningSendsTheApplicationIdentityAndKeepsTheIdTheManagerGave)
{
    EXPECT_EQ(Bytes(twain->AppIdentity), ExpectedIdentityBytes(0));

    twain->Acquire(true);
    ASSERT_EQ(dsm.calls.size(), 4u);
    // The manager copies the origin before it assigns an Id, so the opening call is recorded with
    // 0 although the component holds 101 afterwards.
    EXPECT_EQ(Bytes(dsm.calls[0].origin), ExpectedIdentityBytes(0));
    // Unary plus gives EXPECT_EQ a plain value rather than a reference into the record, whose
    // fields need not be aligned.
    EXPECT_EQ(+twain->AppIdentity.Id, 101u);
    for (std::size_t i = 1; i < dsm.calls.size(); ++i)
        EXPECT_EQ(Bytes(dsm.calls[i].origin), ExpectedIdentityBytes(101)) << dsm.calls[i].Name();

    twain->CloseSession();
    EXPECT_EQ(+twain->AppIdentity.Id, 101u);
    const std::size_t second = dsm.calls.size();
    twain->Acquire(true);
    ASSERT_GT(dsm.calls.size(), second);
    EXPECT_EQ(dsm.calls[second].Name(), kOpenDSM);
    // The manager replaces an Id of 0 only, so a component that cleared its Id on closing would
    // show 0 here.
    EXPECT_EQ(Bytes(dsm.calls[second].origin), ExpectedIdentityBytes(101));
}

TEST_F(SessionTest, AcquireOpensTheDefaultSourceNegotiatesAndEnablesIt)
{
    twain->Acquire(true);

    EXPECT_EQ(Names(), (CallNames { kOpenDSM, kOpenDS, kCapSet, kEnableDS }));
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(twain->DSMOpen && twain->DSOpen && twain->DSEnabled && twain->Hooked);
    EXPECT_NE(twain->DSMLibrary, 0u);
    // A changed procedure shows that the hook is really installed, beyond what the Hooked flag
    // says.
    EXPECT_NE(GetWindowLong(window, GWL_WNDPROC), original);

    const auto& calls = dsm.calls;
    // The manager's own operations go to no destination; the others to the source.
    EXPECT_FALSE(calls[0].toSource);
    EXPECT_EQ(calls[0].Data<HWND>(), window);
    EXPECT_EQ(dsm.parent, window);
    EXPECT_FALSE(calls[1].toSource);
    const TW_IDENTITY zero {};
    // The recorded data is the identity as it came in. The manager fills in the source's identity
    // after recording, which is why the component's own copy, checked next, differs from this one.
    EXPECT_EQ(Bytes(calls[1].Data<TW_IDENTITY>()), Bytes(zero)) << "the default source is asked for";
    EXPECT_EQ(Bytes(twain->SourceIdentity), Bytes(ScriptedSourceIdentity()));
    // Starts at 2 because calls 0 and 1 open the manager and the source; the capability and enable
    // calls that follow have to name the source.
    for (std::size_t i = 2; i < calls.size(); ++i) {
        EXPECT_TRUE(calls[i].toSource);
        EXPECT_EQ(Bytes(calls[i].dest), Bytes(ScriptedSourceIdentity()));
    }
    const auto ui = calls[3].Data<TW_USERINTERFACE>();
    EXPECT_EQ(ui.ShowUI, 1);
    EXPECT_EQ(ui.ModalUI, 0);
    EXPECT_EQ(+ui.hParent, window);
}

TEST_F(SessionTest, EnableShowsTheSourcesDialogOnlyWhenAsked)
{
    for (const bool showUI : { false, true }) {
        twain->Acquire(showUI);
        const auto enables = dsm.Calls(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS);
        ASSERT_FALSE(enables.empty());
        // The record of calls grows over both rounds, so the last enable is the one that belongs
        // to this round.
        const auto ui = enables.back().Data<TW_USERINTERFACE>();
        EXPECT_EQ(ui.ShowUI, showUI ? 1 : 0);
        EXPECT_EQ(ui.ModalUI, 0);
        EXPECT_EQ(+ui.hParent, window);
        twain->CloseSession();
    }
}

TEST_F(SessionTest, CloseSessionTakesEveryStageDownOnceAndReleasesTheLibrary)
{
    twain->Acquire(true);
    // Kept for the check after the close, when the component no longer holds the handle.
    const HMODULE library = twain->DSMLibrary;
    // The lookup has to succeed first, or the null expected from it after the close would prove
    // nothing.
    ASSERT_NE(GetProcAddress(library, "DSM_Entry"), nullptr);
    const std::size_t before = dsm.calls.size();

    twain->CloseSession();
    EXPECT_EQ(NamesFrom(before), (CallNames { kDisableDS, kCloseDS, kCloseDSM }));
    const auto ui = dsm.calls[before].Data<TW_USERINTERFACE>();
    EXPECT_EQ(ui.ShowUI, 255);
    EXPECT_EQ(ui.ModalUI, 0);
    EXPECT_EQ(+ui.hParent, window);
    // The closing call has to carry the identity that the source gave at opening, so the component
    // may clear its copy only after sending it.
    EXPECT_EQ(Bytes(dsm.calls[before + 1].Data<TW_IDENTITY>()), Bytes(ScriptedSourceIdentity()));
    EXPECT_TRUE(AllClosed());
    EXPECT_EQ(GetProcAddress(library, "DSM_Entry"), nullptr) << "the library was released";
    const TW_IDENTITY zero {};
    EXPECT_EQ(Bytes(twain->SourceIdentity), Bytes(zero));
    EXPECT_TRUE(reports.empty());

    // A second close finds each stage already down, so neither a call nor a report may come of it.
    const std::size_t after = dsm.calls.size();
    twain->CloseSession();
    EXPECT_EQ(dsm.calls.size(), after);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SessionTest, CloseSessionWithNothingOpenSendsNothing)
{
    twain->CloseSession();
    twain->CloseSession();
    EXPECT_TRUE(dsm.calls.empty());
    EXPECT_TRUE(reports.empty());
}

TEST_F(SessionTest, AcquireDuringASessionDoesNothing)
{
    twain->Acquire(true);
    const std::size_t before = dsm.calls.size();
    twain->Acquire(true);
    twain->Acquire(false);
    EXPECT_EQ(dsm.calls.size(), before);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(twain->DSEnabled);
}

TEST_F(SessionTest, WithoutAManagerLibraryOneReportNoCallAndTheNextAcquireLoadsAgain)
{
    NoManager();
    twain->Acquire(true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "Error in Open, LoadLibrary, or GetProcAddress.");
    EXPECT_EQ(reports[0].sender, twain);
    EXPECT_TRUE(dsm.calls.empty());
    // A load that fails must leave no stage half open, or the Acquire below would take it for a
    // running session and do nothing.
    EXPECT_TRUE(AllClosed());
    EXPECT_EQ(twain->DSMEntry, nullptr);

    SetDllDirectory(SCRIPTED_DSM_DIR);
    twain->Acquire(true);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(twain->DSEnabled);
}

TEST_F(SessionTest, EachAcquireLoadsTheLibraryAgain)
{
    twain->Acquire(true);
    twain->CloseSession();
    // The library is hidden after a session that worked. A component that kept the old handle or
    // entry point would open again without a report.
    NoManager();
    twain->Acquire(true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "Error in Open, LoadLibrary, or GetProcAddress.");
}

TEST_F(SessionTest, TheComponentLoadsTheScriptedManagerTheTestSees)
{
    const HMODULE library = LoadLibrary("TWAIN_32.DLL");
    ASSERT_NE(library, 0u);
    const auto state = reinterpret_cast<scripted::State* (*)()>(GetProcAddress(library, "ScriptedDsm"));
    ASSERT_NE(state, nullptr);
    // Equal addresses mean both loads share one static State. Were they different, the scripts set
    // through dsm would never reach the component, and its calls would not show up in the tests.
    EXPECT_EQ(state(), &dsm);
    FreeLibrary(library);
}

TEST_F(SessionTest, DestructionWhileEnabledDisablesClosesTheSourceAndClosesTheManagerInOrder)
{
    twain->Acquire(true);
    const std::size_t before = dsm.calls.size();
    DestroyTwain();
    EXPECT_EQ(NamesFrom(before), (CallNames { kDisableDS, kCloseDS, kCloseDSM }));
    // The window outlives the component here, so its procedure must be the original again;
    // otherwise later messages would go to a component that is gone.
    EXPECT_EQ(GetWindowLong(window, GWL_WNDPROC), original);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SessionTest, DestructionWithNothingOpenSendsNothing)
{
    DestroyTwain();
    EXPECT_TRUE(dsm.calls.empty());
}

TEST_F(SessionTest, TheOwnerWindowsDestructionClosesTheSession)
{
    twain->Acquire(true);
    const std::size_t before = dsm.calls.size();
    twain->OnErrorMessage = nullptr;
    // Destroying the form destroys the component it owns, so the pointer is cleared right away.
    // The check below reads just the manager's record, which does not depend on either object.
    form.reset();
    twain = nullptr;
    EXPECT_EQ(NamesFrom(before), (CallNames { kDisableDS, kCloseDS, kCloseDSM }));
}

// Part of a session that a source leaves before it is enabled.
TEST_F(SessionTest, ASourceClosedWhileItIsBeingEnabledIsNotCountedEnabled)
{
    constexpr UINT kCloseRequest = WM_USER + 40;
    // When this window message is offered to the source, the manager answers that it belongs to
    // the source and asks for a close.
    dsm.events[kCloseRequest] = Answer(TWRC_DSEVENT, MSG_CLOSEDSREQ);
    // SendMessage returns only after the window has handled the message, so the whole close
    // happens while MSG_ENABLEDS is still unanswered. The manager then reports success for a
    // session that no longer exists, and the component must not mark it enabled.
    dsm.Queue(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS,
        Doing([this](const scripted::Call&, TW_MEMREF) { SendMessage(window, kCloseRequest, 0, 0); }));
    twain->Acquire(true);
    EXPECT_TRUE(AllClosed());
    EXPECT_TRUE(reports.empty());
    // There is no kDisableDS, since the source did not count as enabled when the close request
    // came. The offered event is missing too, because Names() leaves out DAT_EVENT.
    EXPECT_EQ(NamesFrom(0), (CallNames { kOpenDSM, kOpenDS, kCapSet, kEnableDS, kCloseDS, kCloseDSM }));

    // And the next session starts cleanly.
    twain->Acquire(true);
    EXPECT_TRUE(twain->DSEnabled);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SessionTest, AManagerThatRefusesToOpenASourceLeavesNoIdentityBehind)
{
    // The manager fills in an identity only on success, so the action writes a name into the
    // caller's record itself before the failure is returned.
    dsm.Queue(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS,
        Doing(
            [](const scripted::Call&, TW_MEMREF data) {
                std::strcpy(static_cast<pTW_IDENTITY>(data)->ProductName, "Half Opened");
            },
            TWRC_FAILURE));
    twain->Acquire(true);
    ASSERT_EQ(reports.size(), 1u);
    const TW_IDENTITY zero {};
    EXPECT_EQ(Bytes(twain->SourceIdentity), Bytes(zero));

    twain->Acquire(true);
    // The scripted failure was used up by the first open, so the second succeeds. A name left over
    // from the first would show in its request.
    const auto opens = dsm.Calls(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(Bytes(opens[1].Data<TW_IDENTITY>()), Bytes(zero)) << "the default source is asked for again";
}

// One row of the table of failures: how it is brought about, what it
// reports, the calls sent from the start, and the operation's result.
struct FailureCase {
    // Also becomes the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string name;
    // May be empty, when the failure comes from calling the stages in the wrong order and needs no
    // script.
    std::function<void(scripted::State&)> script;
    std::function<std::optional<TW_UINT16>(TestTwain&)> run;
    std::string text;
    CallNames calls;
    // Empty for a row that runs Acquire, which returns nothing.
    std::optional<TW_UINT16> result;
};

// Found by GoogleTest through the argument's namespace; without it, a failing row would be printed
// as raw bytes.
void PrintTo(const FailureCase& row, std::ostream* out)
{
    *out << row.name;
}

std::optional<TW_UINT16> AcquireOnly(TestTwain& twain)
{
    twain.Acquire(true);
    return std::nullopt;
}

// The calls of a row include those the component sends to close the session before it reports, not
// just those of the failing step. A row whose step is refused by the component itself shows no
// call for that step.
const std::vector<FailureCase> kFailureCases = {
    // Nothing named so in the folder given, beside the test, or on the system's path.
    { "OpenDSMWithoutLibrary", [](scripted::State&) { SetDllDirectory(nullptr); },
        [](TestTwain& t) { return std::optional(t.OpenDSM()); },
        "Error in Open, LoadLibrary, or GetProcAddress.", {}, TWRC_FAILURE },
    { "OpenDSMWithoutEntry", [](scripted::State&) { SetDllDirectory(ENTRYLESS_DSM_DIR); },
        [](TestTwain& t) { return std::optional(t.OpenDSM()); },
        "Error in Open, LoadLibrary, or GetProcAddress.", {}, TWRC_FAILURE },
    { "OpenDSMRefused",
        [](scripted::State& dsm) { dsm.Queue(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, Answer(TWRC_FAILURE)); },
        [](TestTwain& t) { return std::optional(t.OpenDSM()); },
        "Error Open DSM. (DG_CONTROL/DAT_PARENT/MSG_OPENDSM)", { kOpenDSM }, TWRC_FAILURE },
    { "CloseDSMRefused",
        [](scripted::State& dsm) {
            dsm.Queue(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, Answer(TWRC_CHECKSTATUS));
        },
        [](TestTwain& t) {
            // Taken down by hand in the required order, so that the return value is that of
            // CloseDSM itself. The refused call appears once in the list, and the component still
            // counts the manager as closed.
            t.Acquire(true);
            t.DisableDS();
            t.CloseDS();
            return std::optional(t.CloseDSM());
        },
        "Error Close DSM. (DG_CONTROL/DAT_PARENT/MSG_CLOSEDSM)",
        { kOpenDSM, kOpenDS, kCapSet, kEnableDS, kDisableDS, kCloseDS, kCloseDSM }, TWRC_CHECKSTATUS },
    { "OpenDSWithoutManager", nullptr, [](TestTwain& t) { return std::optional(t.OpenDS()); },
        "Can not Open DS while DSM not Openning", {}, TWRC_FAILURE },
    { "OpenDSTwice", nullptr,
        [](TestTwain& t) {
            // The source is open, so the second OpenDS is turned down before a call is sent:
            // kOpenDS stands once in the list, and the last three calls come from the shutdown.
            t.Acquire(true);
            return std::optional(t.OpenDS());
        },
        "Can not Open DS while It is Openning",
        { kOpenDSM, kOpenDS, kCapSet, kEnableDS, kDisableDS, kCloseDS, kCloseDSM }, TWRC_FAILURE },
    { "OpenDSRefused",
        [](scripted::State& dsm) { dsm.Queue(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Answer(TWRC_FAILURE)); },
        AcquireOnly, "Error Open DS. (DG_CONTROL/DAT_IDENTITY/MSG_OPENDS)", { kOpenDSM, kOpenDS, kCloseDSM },
        std::nullopt },
    { "CloseDSWhileEnabled", nullptr,
        [](TestTwain& t) {
            // CloseDS sends nothing while the source is enabled. The kCloseDS in the list belongs
            // to the shutdown and therefore follows kDisableDS.
            t.Acquire(true);
            return std::optional(t.CloseDS());
        },
        "Can not Close DS while DS is Enabled",
        { kOpenDSM, kOpenDS, kCapSet, kEnableDS, kDisableDS, kCloseDS, kCloseDSM }, TWRC_FAILURE },
    { "CloseDSRefused",
        [](scripted::State& dsm) { dsm.Queue(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Answer(TWRC_FAILURE)); },
        [](TestTwain& t) {
            // The source refuses to close, yet the list goes on with kCloseDSM and does not repeat
            // kCloseDS.
            t.Acquire(true);
            t.DisableDS();
            return std::optional(t.CloseDS());
        },
        "Error Close DS. (DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS)",
        { kOpenDSM, kOpenDS, kCapSet, kEnableDS, kDisableDS, kCloseDS, kCloseDSM }, TWRC_FAILURE },
    { "EnableDSWithoutSource", nullptr, [](TestTwain& t) { return std::optional(t.EnableDS(true)); },
        "Can not Enable DS while DS is not Openning", {}, TWRC_FAILURE },
    { "EnableDSTwice", nullptr,
        [](TestTwain& t) {
            // Asking for the other dialog setting makes no difference: an enabled source is
            // refused before a second kEnableDS is sent.
            t.Acquire(true);
            return std::optional(t.EnableDS(false));
        },
        "Can not Enable DS while it already Enabled",
        { kOpenDSM, kOpenDS, kCapSet, kEnableDS, kDisableDS, kCloseDS, kCloseDSM }, TWRC_FAILURE },
    { "EnableDSCheckStatus",
        [](scripted::State& dsm) {
            // TWRC_CHECKSTATUS counts as a failure here. The source never became enabled, so the
            // shutdown goes from kEnableDS directly to kCloseDS.
            dsm.Queue(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, Answer(TWRC_CHECKSTATUS));
        },
        AcquireOnly, "Error Enable DS. (DG_CONTROL/DAT_USERINTERFACE/MSG_ENABLEDS)",
        { kOpenDSM, kOpenDS, kCapSet, kEnableDS, kCloseDS, kCloseDSM }, std::nullopt },
    { "DisableDSRefused",
        [](scripted::State& dsm) {
            dsm.Queue(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, Answer(TWRC_FAILURE));
        },
        [](TestTwain& t) {
            // After the refused kDisableDS the shutdown treats the source as disabled and goes on
            // to close it, without sending kDisableDS again.
            t.Acquire(true);
            return std::optional(t.DisableDS());
        },
        "Error Disable DS. (DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS)",
        { kOpenDSM, kOpenDS, kCapSet, kEnableDS, kDisableDS, kCloseDS, kCloseDSM }, TWRC_FAILURE },
};

class SessionFailure : public ScannerTest, public ::testing::WithParamInterface<FailureCase> { };

TEST_P(SessionFailure, IsReportedOnceAfterTheWholeSessionIsClosed)
{
    const FailureCase& row = GetParam();
    // Calling an empty std::function would throw, and several rows have no script.
    if (row.script)
        row.script(dsm);

    const std::optional<TW_UINT16> result = row.run(*twain);

    // Stops the test here on a mismatch, because the next line reads the first report.
    ASSERT_EQ(reports.size(), 1u);
    const Report& report = reports[0];
    EXPECT_EQ(report.text, row.text);
    EXPECT_EQ(report.sender, twain);
    EXPECT_FALSE(report.dsmOpen || report.dsOpen || report.dsEnabled || report.hooked)
        << "the session is closed before the report";
    EXPECT_TRUE(report.procedureRestored);
    // callsSoFar was counted inside the handler. If it equals the final count, the closing calls
    // had all been sent by then.
    EXPECT_EQ(report.callsSoFar, dsm.calls.size()) << "nothing is sent after the report";
    EXPECT_EQ(Names(), row.calls) << "no failed call is repeated";
    EXPECT_EQ(result, row.result);
    EXPECT_TRUE(AllClosed());

    // A later session starts cleanly.
    SetDllDirectory(SCRIPTED_DSM_DIR);
    // The manager's folder had to be set again first, as two of the rows point it at a place
    // without a usable library.
    const std::size_t before = dsm.calls.size();
    twain->Acquire(true);
    EXPECT_EQ(NamesFrom(before), (CallNames { kOpenDSM, kOpenDS, kCapSet, kEnableDS }));
    EXPECT_TRUE(twain->DSEnabled);
    // Still the one report from the failure, so the new session raised none.
    EXPECT_EQ(reports.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionFailure, ::testing::ValuesIn(kFailureCases),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

TEST_F(SessionTest, WithoutAnErrorHandlerAFailureStillClosesTheSession)
{
    twain->OnErrorMessage = nullptr;
    // With no handler set, the closing must not depend on the report being delivered, and calling
    // the empty handler must not throw.
    dsm.Queue(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, Answer(TWRC_FAILURE));
    twain->Acquire(true);
    EXPECT_TRUE(AllClosed());
}

// Found by fuzzing: a close that failed while a failure was being reported
// called a handler that scanned again, and the rest of the first close then
// shut the manager under the new session's open source.
TEST_F(SessionTest, AHandlerThatScansAgainDuringACloseKeepsItsNewSessionWhole)
{
    // Each failure is queued once. The refused MSG_SET makes the first Acquire close its session,
    // and the refused MSG_CLOSEDS then fails inside that close; the session started by the handler
    // gets normal answers to the same calls.
    dsm.Queue(DG_CONTROL, DAT_CAPABILITY, MSG_SET, Answer(TWRC_FAILURE));
    dsm.Queue(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Answer(TWRC_FAILURE));
    bool scannedAgain = false;
    twain->OnErrorMessage = [&](TComponent*, const std::string& text) {
        reports.push_back({ text });
        // The flag is set before Acquire runs, so the second report, which arrives when the new
        // session is already up, does not scan again.
        if (!std::exchange(scannedAgain, true))
            twain->Acquire(false);
    };

    twain->Acquire(false);

    ASSERT_EQ(reports.size(), 2u);
    // The inner failure is reported first: the close that the MSG_SET failure began raises its own
    // error before the original one is delivered.
    EXPECT_EQ(reports[0].text, "Error Close DS. (DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS)");
    EXPECT_EQ(reports[1].text, "Error XferMech DS. (DG_CONTROL/DAT_CAPABILITY/MSG_SET)");
    // The first five calls are the failed session, closed down to the manager before the handler
    // runs. The last four are the new one, and no closing call after them means the outer failure
    // left it alone.
    EXPECT_EQ(Names(),
        (CallNames {
            kOpenDSM, kOpenDS, kCapSet, kCloseDS, kCloseDSM, kOpenDSM, kOpenDS, kCapSet, kEnableDS }));
    EXPECT_TRUE(twain->DSMOpen && twain->DSOpen && twain->DSEnabled && twain->Hooked);
    EXPECT_NE(twain->DSMEntry, nullptr);

    // And it closes as any session does.
    twain->CloseSession();
    // The refused MSG_CLOSEDS was used up earlier, so this close gets ordinary answers.
    EXPECT_TRUE(AllClosed());
}

TEST_F(SessionTest, AReportWithoutClosingLeavesTheSessionAsItIs)
{
    twain->Acquire(true);
    const std::size_t before = dsm.calls.size();
    // The second argument tells ReportError not to close the session, so the handler still sees
    // the source enabled and no call is sent.
    twain->ReportError("from a transfer", false);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "from a transfer");
    EXPECT_TRUE(reports[0].dsEnabled);
    EXPECT_EQ(dsm.calls.size(), before);
}

} // namespace
