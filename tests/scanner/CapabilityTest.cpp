/*
 * Drives the scanner object's capability negotiation against a scripted source manager that
 * records each call and can be told how to answer. Tests either open the source and call one step
 * or run Acquire as a whole, then compare the recorded calls, containers and reports with what
 * they expect. Two rules run through them: containers are freed once used, and a failure that is
 * reported closes the session first, while one without a text leaves the source open for the
 * caller to close.
 */
#include "ScannerFixture.h"

#include "platform/Bitmap.h"
#include "platform/GlobalMemory.h"

#include <optional>

namespace {

using scripted::Answer;
using scripted::AnswerWithItem;
using scripted::Doing;
using scripted::Reply;
using CallNames = std::vector<std::string>;

class CapabilityTest : public ScannerTest {
protected:
    // The state in which capabilities are negotiated: source open, not enabled.
    void OpenSource()
    {
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(twain->OpenDSM(), TWRC_SUCCESS);
        ASSERT_EQ(twain->OpenDS(), TWRC_SUCCESS);
        first_ = dsm.calls.size();
    }
    std::vector<scripted::Call> CapabilityCalls() const
    {
        // Returns copies, so a test can keep them while further calls make the recorded list grow
        // and move.
        std::vector<scripted::Call> found;
        for (std::size_t i = first_; i < dsm.calls.size(); ++i) {
            if (dsm.calls[i].dat == DAT_CAPABILITY)
                found.push_back(dsm.calls[i]);
        }
        return found;
    }
    // "GET 4098" and the like, for the capability calls since OpenSource.
    CallNames Exchange() const
    {
        CallNames names;
        for (const auto& call : CapabilityCalls()) {
            const auto capability = call.Data<TW_CAPABILITY>();
            // The numbers to expect are 259 for ICAP_XFERMECH, 4098 for CAP_FEEDERENABLED and 4103
            // for CAP_AUTOFEED.
            names.push_back((call.msg == MSG_GET          ? "GET "
                                    : call.msg == MSG_SET ? "SET "
                                                          : "? ")
                + std::to_string(capability.Cap));
        }
        return names;
    }

    // Index of the first call that counts. It stays 0 in tests that go straight to Acquire, so
    // they see the whole record.
    std::size_t first_ = 0;
};

TEST_F(CapabilityTest, TheTransferMechanismIsSetAsOneUnsignedValueInASixByteBlock)
{
    const struct {
        TtransferType type;
        TW_UINT32 item;
    } rows[] = { { doNativeTransfer, TWSX_NATIVE }, { doFileTransfer, TWSX_FILE },
        { doMemTransfer, TWSX_MEMORY } };
    OpenSource();
    for (const auto& row : rows) {
        twain->TransferType = row.type;
        EXPECT_EQ(twain->SetTransferMechanism(), TWRC_SUCCESS);
        const scripted::Call call = CapabilityCalls().back();
        EXPECT_EQ(call.Name(), kCapSet);
        const auto capability = call.Data<TW_CAPABILITY>();
        EXPECT_EQ(capability.Cap, ICAP_XFERMECH);
        EXPECT_EQ(capability.ConType, TWON_ONEVALUE);
        // Two bytes of ItemType and four of Item, packed without padding. The bytes are those
        // recorded during the call, since the block itself is gone by now.
        EXPECT_EQ(call.container.size(), 6u);
        EXPECT_EQ(call.Container().ItemType, TWTY_UINT16);
        // The plus turns the packed 32-bit field into a plain value; the field itself may be
        // misaligned and cannot bind to the reference that EXPECT_EQ takes.
        EXPECT_EQ(+call.Container().Item, row.item);
        EXPECT_EQ(GlobalSize(capability.hContainer), 0u) << "freed after the call";
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(CapabilityTest, WithAutoFeedOffOnlyTheTransferMechanismIsNegotiated)
{
    OpenSource();
    EXPECT_EQ(twain->SetAutoFeed(), TWRC_SUCCESS);
    EXPECT_TRUE(CapabilityCalls().empty());

    twain->CloseSession();
    // Acquire opens the source by itself here, so the mark that OpenSource would set is moved by
    // hand.
    first_ = dsm.calls.size();
    twain->Acquire(true);
    EXPECT_EQ(Exchange(), (CallNames { "SET 259" }));
}

TEST_F(CapabilityTest, FeederAndAutoFeedAlreadyOnAreOnlyRead)
{
    dsm.capabilities = { { CAP_FEEDERENABLED, 1 }, { CAP_AUTOFEED, 1 } };
    twain->AutoFeed = true;
    OpenSource();
    EXPECT_EQ(twain->SetAutoFeed(), TWRC_SUCCESS);
    EXPECT_EQ(Exchange(), (CallNames { "GET 4098", "GET 4103" }));
    for (const auto& call : CapabilityCalls()) {
        EXPECT_EQ(call.Data<TW_CAPABILITY>().ConType, TWON_ONEVALUE);
        // A query goes out with no container; the source supplies one, and the receiver has to
        // free it.
        EXPECT_EQ(+call.Data<TW_CAPABILITY>().hContainer, 0u);
        EXPECT_EQ(GlobalSize(call.returnedContainer), 0u) << "the returned container is freed";
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(CapabilityTest, FeederAndAutoFeedAreSwitchedOnAndReadBack)
{
    dsm.capabilities = { { CAP_FEEDERENABLED, 0 }, { CAP_AUTOFEED, 0 } };
    twain->AutoFeed = true;
    twain->Acquire(true);
    first_ = 0;
    // After the transfer mechanism, each capability takes three calls: read, set, read back. The
    // auto feed is touched only once the feeder has read back as on.
    EXPECT_EQ(Exchange(),
        (CallNames { "SET 259", "GET 4098", "SET 4098", "GET 4098", "GET 4103", "SET 4103", "GET 4103" }));
    const auto calls = CapabilityCalls();
    // Positions 2 and 5 are the two SET calls after the leading SET 259, and the entry just before
    // each is the GET that supplied its container.
    for (const std::size_t set : { 2u, 5u }) {
        // The container the source returned goes back with the value set.
        EXPECT_EQ(+calls[set].Data<TW_CAPABILITY>().hContainer, calls[set - 1].returnedContainer);
        EXPECT_EQ(calls[set].Container().ItemType, TWTY_BOOL);
        EXPECT_EQ(+calls[set].Container().Item, 1u);
    }
    for (const auto& call : calls)
        EXPECT_EQ(GlobalSize(call.returnedContainer), 0u);
    EXPECT_EQ(dsm.capabilities[CAP_FEEDERENABLED], 1u);
    EXPECT_EQ(dsm.capabilities[CAP_AUTOFEED], 1u);
    EXPECT_TRUE(twain->DSEnabled);
    EXPECT_TRUE(reports.empty());
}

TEST_F(CapabilityTest, AFeederThatReadsBackOffLeavesTheSourceOpenAndNotEnabled)
{
    dsm.capabilities = { { CAP_FEEDERENABLED, 0 }, { CAP_AUTOFEED, 0 } };
    // Sets are accepted but change nothing, so only the read-back reveals that the feeder is still
    // off. The sequence ends there and CAP_AUTOFEED is never asked for.
    dsm.setsIgnored = true;
    twain->AutoFeed = true;
    twain->Acquire(true);
    EXPECT_EQ(Names(), (CallNames { kOpenDSM, kOpenDS, kCapSet, kCapGet, kCapSet, kCapGet }));
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(twain->DSMOpen && twain->DSOpen && twain->Hooked);
    EXPECT_FALSE(twain->DSEnabled);

    // Stuck until the session is closed: Acquire does nothing meanwhile.
    const std::size_t before = dsm.calls.size();
    twain->Acquire(true);
    EXPECT_EQ(dsm.calls.size(), before);
    twain->CloseSession();
    EXPECT_EQ(NamesFrom(before), (CallNames { kCloseDS, kCloseDSM }));
    EXPECT_TRUE(AllClosed());
}

// One way for SetAutoFeed to fail.
struct AutoFeedCase {
    std::string name;
    // What the source offers; a capability left out is refused when queried, as in the
    // NoFeederCapability row.
    std::map<TW_UINT16, TW_UINT32> capabilities;
    // Extra answers to queue, or null where the capability values alone cause the failure.
    std::function<void(scripted::State&)> script;
    TW_UINT16 result;
    std::optional<std::string> text; // none: not reported, the source stays open
    CallNames exchange;
};

// GoogleTest finds this by argument type and prints the row's name in messages, where it would
// otherwise dump the raw bytes.
void PrintTo(const AutoFeedCase& row, std::ostream* out)
{
    *out << row.name;
}

void QueueCap(scripted::State& dsm, TW_UINT16 msg, Reply reply)
{
    dsm.Queue(DG_CONTROL, DAT_CAPABILITY, msg, reply);
}

// Queues `count` answers that take the source's own behaviour, then `reply`.
void After(scripted::State& dsm, TW_UINT16 msg, int count, Reply reply)
{
    // Answers are used up per message kind: with MSG_GET and a count of 2, the feeder query and
    // the first auto feed query pass, the SET in between takes none, and the third GET, the
    // read-back, receives the reply.
    for (int i = 0; i < count; ++i)
        QueueCap(dsm, msg, Reply {});
    QueueCap(dsm, msg, std::move(reply));
}

const std::map<TW_UINT16, TW_UINT32> kBothOff = { { CAP_FEEDERENABLED, 0 }, { CAP_AUTOFEED, 0 } };

// The rows follow the order of the steps, and each exchange ends with the call that failed. A
// source's own code is passed on unchanged, such as TWRC_CHECKSTATUS, but success without a
// container or a value that reads back off becomes TWRC_FAILURE. The texts are compared exactly,
// including their differing capitals and separators.
const std::vector<AutoFeedCase> kAutoFeedCases = {
    { "NoFeederCapability", {}, nullptr, TWRC_FAILURE,
        "Error get AutoFeed. (DG_CONTROL/DAT_CAPABILITY/MSG_GET)", { "GET 4098" } },
    { "FeederQueryRefusedWithAContainer", kBothOff,
        [](scripted::State& dsm) { QueueCap(dsm, MSG_GET, AnswerWithItem(TWRC_CHECKSTATUS, 1)); },
        TWRC_CHECKSTATUS, "Error get AutoFeed. (DG_CONTROL/DAT_CAPABILITY/MSG_GET)", { "GET 4098" } },
    { "FeederQueryWithoutAContainer", {},
        [](scripted::State& dsm) { QueueCap(dsm, MSG_GET, Answer(TWRC_SUCCESS)); }, TWRC_FAILURE,
        "Error get AutoFeed. (DG_CONTROL/DAT_CAPABILITY/MSG_GET)", { "GET 4098" } },
    { "FeederSetRefused", kBothOff,
        [](scripted::State& dsm) { QueueCap(dsm, MSG_SET, Answer(TWRC_FAILURE)); }, TWRC_FAILURE,
        "Error Get AutoFeed. (DG_CONTROL, DAT_CAPABILITY, MSG_SET)", { "GET 4098", "SET 4098" } },
    { "FeederReadBackRefused", kBothOff,
        [](scripted::State& dsm) { After(dsm, MSG_GET, 1, AnswerWithItem(TWRC_FAILURE, 1)); }, TWRC_FAILURE,
        "Error Get AutoFeed. (DG_CONTROL, DAT_CAPABILITY, MSG_GET)", { "GET 4098", "SET 4098", "GET 4098" } },
    { "FeederReadsBackOff", kBothOff, [](scripted::State& dsm) { dsm.setsIgnored = true; }, TWRC_FAILURE,
        std::nullopt, { "GET 4098", "SET 4098", "GET 4098" } },
    { "AutoFeedQueryRefused", { { CAP_FEEDERENABLED, 1 } }, nullptr, TWRC_FAILURE, std::nullopt,
        { "GET 4098", "GET 4103" } },
    { "AutoFeedQueryRefusedWithAContainer", { { CAP_FEEDERENABLED, 1 } },
        [](scripted::State& dsm) { After(dsm, MSG_GET, 1, AnswerWithItem(TWRC_FAILURE, 0)); }, TWRC_FAILURE,
        std::nullopt, { "GET 4098", "GET 4103" } },
    { "AutoFeedSetRefused", { { CAP_FEEDERENABLED, 1 }, { CAP_AUTOFEED, 0 } },
        [](scripted::State& dsm) { QueueCap(dsm, MSG_SET, Answer(TWRC_FAILURE)); }, TWRC_FAILURE,
        "Error set AutoFeed. (DG_CONTROL, DAT_CAPABILITY, MSG_SET)", { "GET 4098", "GET 4103", "SET 4103" } },
    { "AutoFeedReadBackRefused", { { CAP_FEEDERENABLED, 1 }, { CAP_AUTOFEED, 0 } },
        [](scripted::State& dsm) { After(dsm, MSG_GET, 2, Answer(TWRC_CHECKSTATUS)); }, TWRC_CHECKSTATUS,
        std::nullopt, { "GET 4098", "GET 4103", "SET 4103", "GET 4103" } },
    { "AutoFeedReadsBackOff", { { CAP_FEEDERENABLED, 1 }, { CAP_AUTOFEED, 0 } },
        [](scripted::State& dsm) { dsm.setsIgnored = true; }, TWRC_FAILURE, std::nullopt,
        { "GET 4098", "GET 4103", "SET 4103", "GET 4103" } },
};

// Joins the capability fixture with the table, so each row runs as a test of its own on a newly
// built fixture.
class AutoFeedFailure : public CapabilityTest, public ::testing::WithParamInterface<AutoFeedCase> { };

TEST_P(AutoFeedFailure, EndsWithTheCodeReportedOnlyWhereTheStepHasAText)
{
    const AutoFeedCase& row = GetParam();
    dsm.capabilities = row.capabilities;
    twain->AutoFeed = true;
    OpenSource();
    if (row.script)
        row.script(dsm);

    EXPECT_EQ(twain->SetAutoFeed(), row.result);
    EXPECT_EQ(Exchange(), row.exchange);
    for (const auto& call : CapabilityCalls())
        EXPECT_EQ(GlobalSize(call.returnedContainer), 0u) << "every container that came back is freed";
    if (row.text) {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].text, *row.text);
        // These flags were noted when the report arrived, so the session was already closed by
        // then. The equal call count below shows that nothing was sent after it.
        EXPECT_FALSE(reports[0].dsmOpen || reports[0].dsOpen || reports[0].hooked);
        EXPECT_EQ(reports[0].callsSoFar, dsm.calls.size());
        EXPECT_TRUE(AllClosed());
    } else {
        EXPECT_TRUE(reports.empty());
        EXPECT_TRUE(twain->DSMOpen && twain->DSOpen && twain->Hooked);
        EXPECT_FALSE(twain->DSEnabled);
    }
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, AutoFeedFailure, ::testing::ValuesIn(kAutoFeedCases),
    [](const ::testing::TestParamInfo<AutoFeedCase>& p) { return p.param.name; });

TEST_F(CapabilityTest, AReadBackQueryNeverOffersTheFreedContainer)
{
    dsm.capabilities = kBothOff;
    twain->AutoFeed = true;
    OpenSource();
    twain->SetAutoFeed();
    const auto calls = CapabilityCalls();
    // Without the leading SET 259 the read-backs are at 2 and 5. By then the container sent with
    // the SET has been freed, so its handle must not remain in the next query.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(+calls[2].Data<TW_CAPABILITY>().hContainer, 0u);
    EXPECT_EQ(+calls[5].Data<TW_CAPABILITY>().hContainer, 0u);
}

TEST_F(CapabilityTest, ARefusedTransferMechanismIsReportedAfterClosingWithItsBlockFreed)
{
    HGLOBAL sent = 0;
    // The handle is noted during the refused call, because the block is freed soon after and only
    // its number can still be checked.
    dsm.Queue(DG_CONTROL, DAT_CAPABILITY, MSG_SET,
        Doing(
            [&sent](const scripted::Call& call, TW_MEMREF) { sent = call.Data<TW_CAPABILITY>().hContainer; },
            TWRC_FAILURE));
    // Starts at 1 so that the later 0 also proves the handler ran.
    std::size_t sizeAtReport = 1;
    // The fixture's handler is copied into the new one before being replaced, and calling it keeps
    // the report recorded.
    twain->OnErrorMessage
        = [&, previous = twain->OnErrorMessage](TComponent* sender, const std::string& text) {
              sizeAtReport = GlobalSize(sent);
              previous(sender, text);
          };
    twain->Acquire(true);

    EXPECT_EQ(Names(), (CallNames { kOpenDSM, kOpenDS, kCapSet, kCloseDS, kCloseDSM }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "Error XferMech DS. (DG_CONTROL/DAT_CAPABILITY/MSG_SET)");
    EXPECT_FALSE(reports[0].dsmOpen || reports[0].dsOpen);
    EXPECT_NE(sent, 0u);
    EXPECT_EQ(sizeAtReport, 0u) << "the 6-byte block is freed before the report";
    EXPECT_TRUE(AllClosed());
}

TEST_F(CapabilityTest, NoMemoryForTheTransferMechanismIsReportedAndNothingIsSent)
{
    // One byte less than the 6-byte block needs, so its allocation fails after the source is open
    // and no capability call goes out.
    pixelmemory::SetCeiling(5);
    twain->Acquire(true);
    pixelmemory::SetCeiling(0);
    EXPECT_EQ(Names(), (CallNames { kOpenDSM, kOpenDS, kCloseDS, kCloseDSM }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "Memory Allocation Failed. (MSG_SET/ICAP_XFERMECH)");
    EXPECT_TRUE(AllClosed());
}

} // namespace
