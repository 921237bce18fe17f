#pragma once

// How the dsm_entry target reads its calls, shared with the seed maker so
// that both agree on every byte.

#include "twain/TwainTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace dsmentry {

// The operation byte: the low three bits pick what happens, the rest modify
// a call.
enum Operation : std::uint8_t {
    kToManager = 0, // also 1 and 2
    kToSource = 3, // also 4
    kDeliver = 5, // bits 3-7: how many posted messages to hand back
    kDialog = 6, // then a byte: the button to press
    kSwitch = 7, // bit 3: the second application; bit 4: a stranger's identity
};
enum CallFlag : std::uint8_t {
    kRawDat = 8,
    kRawMsg = 16,
    kRawDg = 32,
    kNoData = 64,
    kOtherDest = 128,
};

struct Triplet {
    TW_UINT32 dg;
    TW_UINT16 dat;
    TW_UINT16 msg;
};

// Indexes into kTriplets.
enum TripletIndex : std::uint8_t {
    kOpenDsm,
    kCloseDsm,
    kOpenDs,
    kCloseDs,
    kGetDefault,
    kGetFirst,
    kGetNext,
    kUserSelect,
    kStatus,
    kCapGet,
    kCapGetCurrent,
    kCapGetDefault,
    kCapSet,
    kCapReset,
    kProcessEvent,
    kEnable,
    kDisable,
    kEndXfer,
    kPendingGet,
    kPendingReset,
    kFileGet,
    kFileGetDefault,
    kFileSet,
    kFileReset,
    kMemSetup,
    kXferGroup,
    kImageInfo,
    kPalette,
    kNative,
    kFile,
    kMemory,
    kHandled, // those before are handled by the manager or its source; any other must fail
};

// Every triplet the manager or its source handles, then some that
// applications ask for and no one here handles.
constexpr std::array<Triplet, kHandled + 7> kTriplets { {
    { DG_CONTROL, DAT_PARENT, MSG_OPENDSM },
    { DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM },
    { DG_CONTROL, DAT_IDENTITY, MSG_OPENDS },
    { DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS },
    { DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT },
    { DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST },
    { DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT },
    { DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT },
    { DG_CONTROL, DAT_STATUS, MSG_GET },
    { DG_CONTROL, DAT_CAPABILITY, MSG_GET },
    { DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT },
    { DG_CONTROL, DAT_CAPABILITY, MSG_GETDEFAULT },
    { DG_CONTROL, DAT_CAPABILITY, MSG_SET },
    { DG_CONTROL, DAT_CAPABILITY, MSG_RESET },
    { DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT },
    { DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS },
    { DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS },
    { DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER },
    { DG_CONTROL, DAT_PENDINGXFERS, MSG_GET },
    { DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET },
    { DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET },
    { DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT },
    { DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET },
    { DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET },
    { DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET },
    { DG_CONTROL, DAT_XFERGROUP, MSG_GET },
    { DG_IMAGE, DAT_IMAGEINFO, MSG_GET },
    { DG_IMAGE, DAT_PALETTE8, MSG_GET },
    { DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET },
    { DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET },
    { DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET },
    { DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT },
    { DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY },
    { DG_CONTROL, DAT_NULL, MSG_CLOSEDSREQ },
    { DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET },
    { DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET },
    { DG_CONTROL, DAT_SETUPMEMXFER, MSG_SET },
    { DG_IMAGE, DAT_PALETTE8, MSG_SET },
} };

// Capabilities a capability record may name (the "how" byte's bits 4-7
// pick one): the source's own, then two it does not have.
constexpr std::array<TW_UINT16, 9> kCaps { CAP_SUPPORTEDCAPS, CAP_UICONTROLLABLE, ICAP_XFERMECH,
    CAP_FEEDERENABLED, CAP_AUTOFEED, ICAP_UNITS, ICAP_PIXELFLAVOR, CAP_XFERCOUNT, ICAP_PIXELTYPE };

} // namespace dsmentry
