// What the three transfers share: ending an image, deciding whether another
// follows, and ending a batch early.

#include "scanner/UlvoTwain.h"

namespace {
// A failed MSG_ENDXFER is reported as its triplet, in one of two forms.
constexpr const char* kEndXferCompact = "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER";
constexpr const char* kEndXferSpaced = "DG_CONTROL / DAT_PENDINGXFERS / MSG_ENDXFER";
} // namespace

bool TUlvoTwain::StopBatch()
{
    if (!DSEnabled)
        return false;
    TW_PENDINGXFERS pending {};
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, &pending);
    return rc == TWRC_SUCCESS && pending.Count != 0 && DSMOpen;
}

bool TUlvoTwain::EndTransfer(TW_PENDINGXFERS& pending, EndXferText text)
{
    const TW_UINT16 before = pending.Count;
    const TW_UINT16 rc
        = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    if (rc == TWRC_SUCCESS)
        return true;
    ReportError(text == EndXferText::spaced ? kEndXferSpaced : kEndXferCompact, false);
    // A failing call need not write the record at all.
    return pending.Count != before;
}

bool TUlvoTwain::MoreImages(const TW_PENDINGXFERS& pending, int passes, bool ended)
{
    // A source closed meanwhile (by its own request, from a nested message
    // loop) cannot answer any more.
    if (pending.Count == 0 || !DSOpen)
        return false;
    // Asking on after a stale Count would bring an empty picture a pass for
    // as long as the source keeps failing.
    if (ended && passes < kMaxImagesPerBatch)
        return true;
    CloseSession();
    return false;
}
