// Calls out of their state, with bad data, null pointers or unknown
// triplets: each gets TWRC_FAILURE and its condition code, and changes
// nothing.
#include "TwainSession.h"

#include "support/FakeSane.h"

#include "dsm/Manager.h"
#include "scanworker/ThreadLauncher.h"

#include <QTemporaryDir>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>

namespace {

using namespace std::placeholders;
using Call = std::function<TW_UINT16(TwainSession&)>;

// Makes one wrong call per table row against a manager that runs over a fake device, and checks
// that it is refused without side effects. Reach brings a new session to the row's state, then the
// row's call is made, and its return code and condition code are compared with the row. The
// source's address and state, noted before the call, must be the same after it. Small helpers
// build the faulty arguments, so that rows stay short. A separate test covers memory strips, which
// need a transfer mechanism that Reach does not set.
struct Misuse {
    std::string name;
    int state; // the TWAIN state the session is brought to first
    Call call;
    TW_UINT16 condition;
    bool sourceCondition; // read from the source, else from the manager
    TW_UINT16 rc = TWRC_FAILURE;
};

// Failures name the case, not its bytes.
void PrintTo(const Misuse& c, std::ostream* os)
{
    *os << c.name;
}

class ManagerMisuse : public ::testing::TestWithParam<Misuse> {
protected:
    // Clears what an earlier test may have set on the fake device, so that rows do not depend on
    // their order.
    void SetUp() override { ResetFakeDevice(); }

    // Climbs TWAIN's states one step at a time and stops at the one asked for: 3 manager open, 4
    // source open, 5 enabled, 6 transfer ready, 7 transferring. Reach(5) opens both and enables,
    // but does not wait for the source. States below 3 need no call.
    void Reach(int state)
    {
        if (state < 3)
            return;
        ASSERT_EQ(session.OpenDSM(), TWRC_SUCCESS);
        if (state < 4)
            return;
        ASSERT_EQ(session.OpenDS(), TWRC_SUCCESS);
        if (state < 5)
            return;
        ASSERT_EQ(session.Enable(false), TWRC_SUCCESS);
        if (state < 6)
            return;
        // Taking in this message is what separates state 6 from state 5, where a transfer is still
        // refused.
        ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
        if (state < 7)
            return;
        // The image is fetched but EndXfer is not called, which keeps the session in state 7.
        ASSERT_FALSE(session.NativeImage().empty());
    }

    // Declaration order matters: the manager needs the folder's path and the session is bound to
    // the manager, and they are destroyed in reverse, session first and folder last.
    QTemporaryDir spool;
    dsm::Manager manager { dsm::ThreadLauncher(FakeSane(), spool.path().toStdString()) };
    TwainSession session { std::bind(&dsm::Manager::Entry, &manager, _1, _2, _3, _4, _5, _6) };
};

TEST_P(ManagerMisuse, FailsWithItsConditionAndChangesNothing)
{
    const Misuse& m = GetParam();
    Reach(m.state);
    // Null when the row's state is below 4. Comparing the pointer after the call shows that a
    // refused call neither opened nor closed a source.
    const dsm::DataSource* source = manager.SourceOf(session.app.Id);
    const int before = source ? source->CurrentState() : 0;
    EXPECT_EQ(m.call(session), m.rc);
    // Only the side named by the row is asked, and straight after the call, because reading a
    // condition also resets it.
    EXPECT_EQ(m.sourceCondition ? session.SourceCondition() : session.ManagerCondition(), m.condition);
    const dsm::DataSource* after = manager.SourceOf(session.app.Id);
    EXPECT_EQ(after, source);
    if (source) {
        EXPECT_EQ(after->CurrentState(), before);
    }
    // The condition is read once: the next query finds success.
    if (m.sourceCondition) {
        EXPECT_EQ(session.SourceCondition(), TWCC_SUCCESS);
    }
}

TW_UINT16 SetOne(TwainSession& s, TW_UINT16 cap, TW_UINT16 type, TW_UINT32 value)
{
    return s.SetCapability(cap, type, value);
}

// Takes the structure by value, so a row can write it as a brace list and the call still gets the
// address of a live object.
TW_UINT16 Capability(TwainSession& s, TW_UINT16 msg, TW_CAPABILITY capability)
{
    return s.ToSource(DG_CONTROL, DAT_CAPABILITY, msg, &capability);
}

// Offers a buffer of the given length for one strip. Without memory the length is still stated and
// only the pointer is null, so that is the one thing wrong.
TW_UINT16 Strip(TwainSession& s, TW_UINT32 length, bool withMemory)
{
    // The extra byte keeps the vector from being empty, so data() can be used even for a length of
    // 0.
    std::vector<std::uint8_t> buffer(length + 1);
    TW_IMAGEMEMXFER strip {};
    strip.Memory = TW_MEMORY { TWMF_APPOWNS | TWMF_POINTER, length, withMemory ? buffer.data() : nullptr };
    return s.ToSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
}

// Asks the source to take a file name and format. With terminated false the name is ignored and
// the whole field is filled with 'a', leaving no zero byte to end it.
TW_UINT16 SetFile(TwainSession& s, const char* name, TW_UINT16 format, bool terminated = true)
{
    TW_SETUPFILEXFER setup {};
    // Copies at most one byte less than the field holds; the structure starts zeroed, so the name
    // is always terminated at this point.
    std::strncpy(setup.FileName, name, sizeof(setup.FileName) - 1);
    if (!terminated)
        std::memset(setup.FileName, 'a', sizeof(setup.FileName));
    setup.Format = format;
    return s.ToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
}

// Rows are grouped by the state they start from. The last flag follows whoever refuses the call:
// closing an enabled source is refused by the manager, so that row has false, while enabling twice
// is refused by the source and has true. Apart from the fault under test, arguments should be
// valid, or another check could answer first with a different condition.
const std::vector<Misuse> kMisuses = {
    // Before the manager is open.
    { "CloseDSMNotOpen", 1, [](TwainSession& s) { return s.CloseDSM(); }, TWCC_SEQERROR, false },
    { "OpenDSWithoutDSM", 1, [](TwainSession& s) { return s.OpenDS(); }, TWCC_SEQERROR, false },
    { "SourceCallWithoutDSM", 1,
        [](TwainSession& s) { return s.ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, nullptr); },
        TWCC_SEQERROR, false },
    { "OpenDSMNullParent", 1,
        [](TwainSession& s) { return s.ToManager(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr); },
        TWCC_BADVALUE, false },
    { "OpenDSMNoSuchWindow", 1,
        [](TwainSession& s) {
            // The pointer is good but the handle behind it names no window, which a null check
            // alone would not notice.
            HWND none = 0x7777;
            return s.ToManager(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &none);
        },
        TWCC_BADVALUE, false },
    { "NullOrigin", 3,
        [](TwainSession& s) {
            // In state 3 this call is out of sequence as well, as OpenDSMTwice shows. Expecting
            // TWCC_BADVALUE therefore also fixes the order: the origin is checked before the
            // state.
            return s.Raw(nullptr, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &s.window);
        },
        TWCC_BADVALUE, false },
    // Manager open.
    { "OpenDSMTwice", 3, [](TwainSession& s) { return s.OpenDSM(); }, TWCC_SEQERROR, false },
    { "OpenDSNull", 3,
        [](TwainSession& s) { return s.ToManager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, nullptr); },
        TWCC_BADVALUE, false },
    { "OpenDSOfAnotherName", 3,
        [](TwainSession& s) {
            // Overwrites the session's own identity, which is harmless to other rows because each
            // test has its own session.
            std::strcpy(s.source.ProductName, "Another Scanner");
            return s.ToManager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &s.source);
        },
        TWCC_NODS, false },
    { "CloseDSNotOpen", 3, [](TwainSession& s) { return s.CloseDS(); }, TWCC_NODS, false },
    { "UnknownManagerTriplet", 3,
        [](TwainSession& s) {
            // The same triplet is valid when sent to the source; only its destination makes it
            // unknown here.
            TW_PENDINGXFERS pending {};
            return s.ToManager(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending);
        },
        TWCC_BADPROTOCOL, false },
    { "ImageTripletToManager", 3,
        [](TwainSession& s) {
            TW_IMAGEINFO info {};
            return s.ToManager(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
        },
        TWCC_BADPROTOCOL, false },
    { "SourceNotOpen", 3, [](TwainSession& s) { return s.Enable(false); }, TWCC_BADDEST, false },
    // Source open.
    { "CloseDSMWithSourceOpen", 4, [](TwainSession& s) { return s.CloseDSM(); }, TWCC_SEQERROR, false },
    { "OpenDSTwice", 4,
        [](TwainSession& s) {
            // A separate identity leaves session.source as it was when the source was opened. The
            // refusal is about the number of open sources, not about the name.
            TW_IDENTITY another {};
            return s.ToManager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &another);
        },
        TWCC_MAXCONNECTIONS, false },
    { "WrongDestination", 4,
        [](TwainSession& s) {
            // A copy with a shifted Id no longer matches the opened source. The user interface
            // data is valid, so only the destination can be refused.
            TW_IDENTITY other = s.source;
            other.Id += 50;
            TW_USERINTERFACE ui { 0, 0, s.window };
            return s.Raw(&s.app, &other, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
        },
        TWCC_BADDEST, false },
    { "DisableNotEnabled", 4, [](TwainSession& s) { return s.Disable(); }, TWCC_SEQERROR, true },
    { "EnableNull", 4,
        [](TwainSession& s) { return s.ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, nullptr); },
        TWCC_BADVALUE, true },
    { "NativeBeforeEnable", 4,
        [](TwainSession& s) {
            // There is a valid place for the handle, so only the state is wrong; NativeNull tests
            // the reverse in state 6.
            TW_UINT32 handle = 0;
            return s.ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
        },
        TWCC_SEQERROR, true },
    { "EndXferBeforeEnable", 4,
        [](TwainSession& s) {
            TW_UINT16 count = 0;
            return s.EndXfer(count);
        },
        TWCC_SEQERROR, true },
    { "ImageInfoBeforeEnable", 4,
        [](TwainSession& s) {
            TW_IMAGEINFO info {};
            return s.ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
        },
        TWCC_SEQERROR, true },
    { "CapabilityNull", 4,
        [](TwainSession& s) { return s.ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_GET, nullptr); },
        TWCC_BADVALUE, true },
    { "UnknownCapability", 4,
        [](TwainSession& s) {
            // An unknown capability has its own condition, distinct from the next row, where the
            // capability is known but the operation is not offered.
            return Capability(s, MSG_GET, { 0x7ABC, TWON_DONTCARE16, 0 });
        },
        TWCC_CAPUNSUPPORTED, true },
    { "CapabilityQuerySupport", 4,
        [](TwainSession& s) {
            return Capability(s, MSG_QUERYSUPPORT, { ICAP_XFERMECH, TWON_DONTCARE16, 0 });
        },
        TWCC_CAPBADOPERATION, true },
    { "SetWithoutContainer", 4,
        [](TwainSession& s) {
            return Capability(s, MSG_SET, { ICAP_XFERMECH, TWON_ONEVALUE, 0 });
        },
        TWCC_BADVALUE, true },
    { "SetWithFreedContainer", 4,
        [](TwainSession& s) {
            // The handle is not zero but its block is gone, so the source has to find out whether
            // it still names memory before reading the container.
            const HGLOBAL block = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
            GlobalFree(block);
            return Capability(s, MSG_SET, { ICAP_XFERMECH, TWON_ONEVALUE, block });
        },
        TWCC_BADVALUE, true },
    { "SetTooSmallContainer", 4,
        [](TwainSession& s) {
            // Three bytes hold the item type but not the whole value after it, so the block's size
            // must be checked before the value is read.
            const HGLOBAL block = GlobalAlloc(GHND, 3);
            // The result is kept so that the block can be freed after the call; the container
            // stays with the caller, even when it is refused.
            const TW_UINT16 rc = Capability(s, MSG_SET, { ICAP_XFERMECH, TWON_ONEVALUE, block });
            GlobalFree(block);
            return rc;
        },
        TWCC_BADVALUE, true },
    { "XferMechOutOfRange", 4, [](TwainSession& s) { return SetOne(s, ICAP_XFERMECH, TWTY_UINT16, 7); },
        TWCC_BADVALUE, true },
    { "XferMechWrongType", 4, [](TwainSession& s) { return SetOne(s, ICAP_XFERMECH, TWTY_BOOL, 1); },
        TWCC_BADVALUE, true },
    { "UnitsOtherThanInches", 4,
        [](TwainSession& s) { return SetOne(s, ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS); }, TWCC_BADVALUE,
        true },
    { "AutoFeedWithoutFeeder", 4, [](TwainSession& s) { return SetOne(s, CAP_AUTOFEED, TWTY_BOOL, 1); },
        TWCC_CAPSEQERROR, true },
    { "SupportedCapsSet", 4, [](TwainSession& s) { return SetOne(s, CAP_SUPPORTEDCAPS, TWTY_UINT16, 1); },
        TWCC_CAPBADOPERATION, true },
    { "FileFormatNotBmp", 4, [](TwainSession& s) { return SetFile(s, "/tmp/x.tif", TWFF_TIFF); },
        TWCC_BADVALUE, true },
    { "FileNameEmpty", 4, [](TwainSession& s) { return SetFile(s, "", TWFF_BMP); }, TWCC_BADVALUE, true },
    { "FileNameUnterminated", 4, [](TwainSession& s) { return SetFile(s, "", TWFF_BMP, false); },
        TWCC_BADVALUE, true },
    { "ProcessEventNull", 4,
        [](TwainSession& s) { return s.ToSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, nullptr); },
        TWCC_BADVALUE, true },
    { "ProcessEventWithoutMessage", 4,
        [](TwainSession& s) {
            // The event itself is present and only the message pointer inside it is null, one
            // level deeper than in the row before.
            TW_EVENT event { nullptr, 0 };
            return s.ToSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
        },
        TWCC_BADVALUE, true },
    { "UnknownSourceTriplet", 4,
        [](TwainSession& s) {
            // Opening the manager is a call for the manager alone; the source answers that it does
            // not know the triplet.
            HWND window = s.window;
            return s.ToSource(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window);
        },
        TWCC_BADPROTOCOL, true },
    { "UnknownGroup", 4, [](TwainSession& s) { return s.ToSource(DG_AUDIO, DAT_NULL, MSG_GET, nullptr); },
        TWCC_BADPROTOCOL, true },
    { "StatusNull", 4, [](TwainSession& s) { return s.ToSource(DG_CONTROL, DAT_STATUS, MSG_GET, nullptr); },
        TWCC_BADVALUE, true },
    // Enabled.
    { "EnableTwice", 5, [](TwainSession& s) { return s.Enable(false); }, TWCC_SEQERROR, true },
    { "CloseDSWhileEnabled", 5, [](TwainSession& s) { return s.CloseDS(); }, TWCC_SEQERROR, false },
    { "SetWhileEnabled", 5, [](TwainSession& s) { return SetOne(s, ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE); },
        TWCC_SEQERROR, true },
    { "NativeBeforeXferReady", 5,
        [](TwainSession& s) {
            // Enable has returned but the ready message has not been taken in, so there is no
            // image to hand over yet.
            TW_UINT32 handle = 0;
            return s.ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
        },
        TWCC_SEQERROR, true },
    // Transfer ready.
    { "DisableWithImagesPending", 6, [](TwainSession& s) { return s.Disable(); }, TWCC_SEQERROR, true },
    { "FileTransferWhenNativeWasSet", 6,
        [](TwainSession& s) { return s.ToSource(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr); },
        TWCC_SEQERROR, true },
    { "MemoryTransferWhenNativeWasSet", 6, [](TwainSession& s) { return Strip(s, 4096, true); },
        TWCC_SEQERROR, true },
    { "NativeNull", 6,
        [](TwainSession& s) { return s.ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, nullptr); },
        TWCC_BADVALUE, true },
    { "EndXferNull", 6,
        [](TwainSession& s) { return s.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, nullptr); },
        TWCC_BADVALUE, true },
    { "ImageInfoNull", 6,
        [](TwainSession& s) { return s.ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, nullptr); }, TWCC_BADVALUE,
        true },
    // Transferring.
    { "NativeTwice", 7,
        [](TwainSession& s) {
            // Reach has already fetched this image, and EndXfer must come before another transfer.
            TW_UINT32 handle = 0;
            return s.ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
        },
        TWCC_SEQERROR, true },
    { "ResetPendingWhileTransferring", 7,
        [](TwainSession& s) {
            TW_PENDINGXFERS pending {};
            return s.ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
        },
        TWCC_SEQERROR, true },
};

// The row names end up in the test names, so they must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ManagerMisuse, ::testing::ValuesIn(kMisuses),
    [](const ::testing::TestParamInfo<Misuse>& p) { return p.param.name; });

// Memory strips too small for one row, or without memory, change nothing
// either.
class MemoryStrips : public ManagerMisuse { };

// The inherited fixture is used without parameters here, so GetParam must not be called in this
// test.
TEST_F(MemoryStrips, ThatCannotHoldARowAreRefused)
{
    // Stops at state 4 because the mechanism can be set only before enabling; going on with Reach
    // would enable the source for native transfer.
    Reach(4);
    ASSERT_EQ(session.SetCapability(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_SUCCESS);
    ASSERT_EQ(session.Enable(false), TWRC_SUCCESS);
    ASSERT_EQ(session.WaitForSource(), MSG_XFERREADY);
    // The fake device's rows are 5 grey pixels: 8 bytes with padding.
    EXPECT_EQ(Strip(session, 7, true), TWRC_FAILURE);
    // Reading the condition also clears it, so the next check sees only what the second strip
    // caused.
    EXPECT_EQ(session.SourceCondition(), TWCC_BADVALUE);
    EXPECT_EQ(Strip(session, 4096, false), TWRC_FAILURE);
    EXPECT_EQ(session.SourceCondition(), TWCC_BADVALUE);
    // Both refusals leave the image untouched. The strip of 8 bytes below then holds exactly one
    // row, where 7 was one byte short, and TWRC_SUCCESS instead of TWRC_XFERDONE means that more
    // rows follow.
    EXPECT_EQ(manager.SourceOf(session.app.Id)->CurrentState(), dsm::DataSource::XferReady);
    // A whole transfer still follows.
    EXPECT_EQ(Strip(session, 8, true), TWRC_SUCCESS);
}

} // namespace
