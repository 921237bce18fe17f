// Negotiating the transfer mechanism and automatic feeding before the source
// is enabled.

#include "RecordAccess.h"
#include "scanner/UlvoTwain.h"

#include "platform/GlobalMemory.h"

namespace {
constexpr const char* kXferMechNoMemory = "Memory Allocation Failed. (MSG_SET/ICAP_XFERMECH)";
constexpr const char* kXferMechFailed = "Error XferMech DS. (DG_CONTROL/DAT_CAPABILITY/MSG_SET)";
} // namespace

namespace records {

// Fails, leaving item alone, if the block is too small for a one-value or cannot be locked. The
// caller still owns the container either way.
bool ReadItem(HGLOBAL container, TW_UINT32& item)
{
    if (GlobalSize(container) < sizeof(TW_ONEVALUE))
        return false;
    const auto* value = static_cast<const TW_ONEVALUE*>(GlobalLock(container));
    if (!value)
        return false;
    item = value->Item;
    GlobalUnlock(container);
    return true;
}

// Sets the type and the value together, so a container that came back from a query can be reused
// for a set.
bool WriteOneValue(HGLOBAL container, TW_UINT16 itemType, TW_UINT32 item)
{
    if (GlobalSize(container) < sizeof(TW_ONEVALUE))
        return false;
    auto* value = static_cast<TW_ONEVALUE*>(GlobalLock(container));
    if (!value)
        return false;
    value->ItemType = itemType;
    value->Item = item;
    GlobalUnlock(container);
    return true;
}

} // namespace records

using records::ReadItem;
using records::WriteOneValue;

// Texts reported at each step of switching on a Boolean capability; null:
// the step fails without a report.
struct TUlvoTwain::CapabilityTexts {
    // Reported when the first query fails or its container cannot be read.
    const char* firstGet;
    // Reported when the source does not accept the new value.
    const char* set;
    // Reported when the query that checks the result fails or cannot be read.
    const char* secondGet;
};

// Asks the source for TransferType and returns its answer; both ways of failing are reported here,
// so the caller need not report them again.
TW_UINT16 TUlvoTwain::SetTransferMechanism()
{
    TW_CAPABILITY capability {};
    capability.Cap = ICAP_XFERMECH;
    capability.ConType = TWON_ONEVALUE;
    const HGLOBAL container = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(TW_ONEVALUE));
    if (!container || !WriteOneValue(container, TWTY_UINT16, TransferType)) {
        GlobalFree(container);
        ReportError(kXferMechNoMemory, true);
        return TWRC_FAILURE;
    }
    capability.hContainer = container;
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    // The container stays ours throughout the call and is freed whatever the answer, before any
    // report.
    GlobalFree(container);
    if (rc != TWRC_SUCCESS)
        ReportError(kXferMechFailed, true);
    return rc;
}

TW_UINT16 TUlvoTwain::SetAutoFeed()
{
    static const CapabilityTexts feederTexts {
        "Error get AutoFeed. (DG_CONTROL/DAT_CAPABILITY/MSG_GET)",
        "Error Get AutoFeed. (DG_CONTROL, DAT_CAPABILITY, MSG_SET)",
        "Error Get AutoFeed. (DG_CONTROL, DAT_CAPABILITY, MSG_GET)",
    };
    // Only a refused set is reported for this capability; its queries fail silently, though their
    // return codes still reach the caller.
    static const CapabilityTexts autoFeedTexts {
        nullptr,
        "Error set AutoFeed. (DG_CONTROL, DAT_CAPABILITY, MSG_SET)",
        nullptr,
    };
    if (!AutoFeed)
        return TWRC_SUCCESS;
    // The feeder comes first, and automatic feeding is not tried unless the feeder is on.
    const TW_UINT16 rc = SwitchOnCapability(CAP_FEEDERENABLED, feederTexts);
    if (rc != TWRC_SUCCESS)
        return rc;
    return SwitchOnCapability(CAP_AUTOFEED, autoFeedTexts);
}

// Works in three steps: query the value, set it if it is off, then query again, since a set that
// returns success is not taken as proof. Success therefore means that the source itself reported a
// nonzero value.
TW_UINT16 TUlvoTwain::SwitchOnCapability(TW_UINT16 cap, const CapabilityTexts& texts)
{
    // A failed query: whatever container came back is freed, the step's text
    // (if it has one) reported.
    auto failed = [this](TW_CAPABILITY& capability, TW_UINT16 rc, const char* text) {
        if (capability.hContainer)
            GlobalFree(capability.hContainer);
        capability.hContainer = 0;
        if (text)
            ReportError(text, true);
        return rc;
    };

    TW_CAPABILITY capability {};
    capability.Cap = cap;
    capability.ConType = TWON_ONEVALUE;
    capability.hContainer = 0;
    TW_UINT16 rc = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability);
    if (rc != TWRC_SUCCESS)
        return failed(capability, rc, texts.firstGet);
    // The container is read as a one-value whatever ConType says; one that
    // cannot be is a failed query.
    TW_UINT32 item = 0;
    // The call succeeded here, so rc cannot be passed on; an unreadable answer needs a failure
    // code of its own.
    if (!ReadItem(capability.hContainer, item))
        return failed(capability, TWRC_FAILURE, texts.firstGet);
    // Already on: nothing is set, and only the container of the answer has to be freed.
    if (item != 0) {
        GlobalFree(capability.hContainer);
        return TWRC_SUCCESS;
    }

    // The block that came with the answer carries the new value back. Its handle is kept apart
    // because the call gets a pointer to capability and could change the field; the same block
    // must be freed afterwards.
    const HGLOBAL container = capability.hContainer;
    WriteOneValue(container, TWTY_BOOL, 1);
    rc = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    GlobalFree(container);
    if (rc != TWRC_SUCCESS) {
        if (texts.set)
            ReportError(texts.set, true);
        return rc;
    }

    // The freed handle is not offered again: the answer brings a new one.
    capability.hContainer = 0;
    rc = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability);
    if (rc != TWRC_SUCCESS)
        return failed(capability, rc, texts.secondGet);
    if (!ReadItem(capability.hContainer, item))
        return failed(capability, TWRC_FAILURE, texts.secondGet);
    GlobalFree(capability.hContainer);
    // A source that accepted the set but still says off ends in failure without any text.
    return item != 0 ? TWRC_SUCCESS : TWRC_FAILURE;
}
