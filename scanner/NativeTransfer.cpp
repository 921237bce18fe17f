// Native transfer: the source hands over each image as a DIB block.

#include "scanner/UlvoTwain.h"

#include "platform/GlobalMemory.h"

// Requests images one after another as DIB handles, ends each transfer to learn what is pending,
// and passes the handle, or 0 for a failed or cancelled image, to FireCapture, which frees it.
void TUlvoTwain::DoNativeTransfer()
{
    TW_PENDINGXFERS pending {};
    TW_HANDLE handle = 0;
    int passes = 0;
    bool ended = true;
    do {
        ++passes;
        const TW_UINT16 rc
            = CallDSM(&AppIdentity, &SourceIdentity, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
        if (rc == TWRC_XFERDONE) {
            const TW_HANDLE dib = handle;
            ended = EndTransfer(pending, EndXferText::compact);
            if (pending.Count == 0 && dib != 0) {
                // The lock ends with this scope, before FireCapture receives the handle.
                LockedBlock locked(dib);
                if (locked)
                    CloseSession();
            }
            // Values up to 32 are treated as no image.
            FireCapture(dib > 32 ? dib : 0);
        } else {
            ended = EndTransfer(pending, EndXferText::compact);
            if (pending.Count == 0)
                CloseSession();
            FireCapture(0);
        }
    } while (MoreImages(pending, passes, ended));
}
