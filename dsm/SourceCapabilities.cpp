// What the default data source lets an application negotiate: the
// capabilities it has, each a one-value but the lists of capabilities and of
// transfer mechanisms.
#include "dsm/DataSource.h"

#include "platform/GlobalMemory.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace dsm {

namespace {
// Returns the handle unlocked, so the block passes to whoever receives the container. A result of
// 0 means no memory, which Capability reports as TWCC_LOWMEMORY.
HGLOBAL OneValue(TW_UINT16 itemType, TW_UINT32 item)
{
    // GHND asks for movable, zeroed memory: the handle is not a pointer, and the fields are
    // reachable only between GlobalLock and GlobalUnlock.
    const HGLOBAL block = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    auto* value = static_cast<TW_ONEVALUE*>(GlobalLock(block));
    if (!value) {
        GlobalFree(block);
        return 0;
    }
    value->ItemType = itemType;
    value->Item = item;
    GlobalUnlock(block);
    return block;
}

// A container of 16-bit items: an enumeration, or an array when current is
// negative.
HGLOBAL List16(const std::vector<TW_UINT16>& items, int current, int preset)
{
    const bool enumeration = current >= 0;
    // The items start right at ItemList, so the size is counted from its offset and not from
    // sizeof, which would include the placeholder element and any padding. Three mechanisms take
    // head + 6 bytes.
    const std::size_t head = enumeration ? offsetof(TW_ENUMERATION, ItemList) : offsetof(TW_ARRAY, ItemList);
    const HGLOBAL block = GlobalAlloc(GHND, head + 2 * items.size());
    auto* base = static_cast<std::uint8_t*>(GlobalLock(block));
    if (!base) {
        GlobalFree(block);
        return 0;
    }
    if (enumeration) {
        TW_ENUMERATION e {};
        e.ItemType = TWTY_UINT16;
        e.NumItems = static_cast<TW_UINT32>(items.size());
        // Both are positions in items, not values. An array has neither, so preset is ignored when
        // current is negative.
        e.CurrentIndex = static_cast<TW_UINT32>(current);
        e.DefaultIndex = static_cast<TW_UINT32>(preset);
        std::memcpy(base, &e, head);
    } else {
        TW_ARRAY a {};
        a.ItemType = TWTY_UINT16;
        a.NumItems = static_cast<TW_UINT32>(items.size());
        std::memcpy(base, &a, head);
    }
    std::memcpy(base + head, items.data(), 2 * items.size());
    GlobalUnlock(block);
    return block;
}

// The one value an application sends with MSG_SET; false when the container
// is not a one-value of that item type.
bool ReadOneValue(const TW_CAPABILITY& capability, TW_UINT16 itemType, TW_UINT32& item)
{
    // The size is checked before the block is read, since the application made it and may have
    // made it too small. The block is only read here, never freed.
    if (capability.ConType != TWON_ONEVALUE || GlobalSize(capability.hContainer) < sizeof(TW_ONEVALUE))
        return false;
    const auto* value = static_cast<const TW_ONEVALUE*>(GlobalLock(capability.hContainer));
    if (!value)
        return false;
    const bool ok = value->ItemType == itemType;
    // Written even when the type does not match, so callers must test the result before they use
    // item.
    item = value->Item;
    GlobalUnlock(capability.hContainer);
    return ok;
}

// Serves both as the answer to CAP_SUPPORTEDCAPS and as the gate in Capability. An entry added
// here also needs a case in the switch there, or it is announced and then refused.
const std::vector<TW_UINT16> kCapabilities { CAP_SUPPORTEDCAPS, CAP_UICONTROLLABLE, ICAP_XFERMECH,
    CAP_FEEDERENABLED, CAP_AUTOFEED, ICAP_UNITS, ICAP_PIXELFLAVOR };
} // namespace

// A successful MSG_SET returns from within its case. MSG_RESET changes the setting first and then
// goes on to the common end, so its answer carries the value after the reset.
TW_UINT16 DataSource::Capability(TW_UINT16 msg, pTW_CAPABILITY capability)
{
    if (!capability)
        return Fail(TWCC_BADVALUE);
    const bool query = msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT;
    const bool change = msg == MSG_SET || msg == MSG_RESET;
    if (!query && !change)
        return Fail(TWCC_CAPBADOPERATION);
    if (std::find(kCapabilities.begin(), kCapabilities.end(), capability->Cap) == kCapabilities.end())
        return Fail(TWCC_CAPUNSUPPORTED);
    // Settings are negotiated before the source is enabled.
    if (change && state_ != Open)
        return Fail(TWCC_SEQERROR);

    // Current and default value, and the item type, of a one-value capability.
    TW_UINT16 itemType = TWTY_BOOL;
    // The feeder capabilities leave preset at 0, so their default is reported as false.
    TW_UINT32 current = 0;
    TW_UINT32 preset = 0;
    switch (capability->Cap) {
    case CAP_SUPPORTEDCAPS:
        if (change)
            return Fail(TWCC_CAPBADOPERATION);
        capability->ConType = TWON_ARRAY;
        capability->hContainer = List16(kCapabilities, -1, -1);
        return capability->hContainer ? Succeed() : Fail(TWCC_LOWMEMORY);
    case CAP_UICONTROLLABLE:
        if (change)
            return Fail(TWCC_CAPBADOPERATION);
        current = preset = 1;
        break;
    case ICAP_XFERMECH: {
        itemType = TWTY_UINT16;
        if (msg == MSG_SET) {
            TW_UINT32 item = 0;
            // The mechanisms are numbered 0 to 2 and item is unsigned, so the upper bound is
            // enough: 2 is taken, 3 refused.
            if (!ReadOneValue(*capability, TWTY_UINT16, item) || item > TWSX_MEMORY)
                return Fail(TWCC_BADVALUE);
            xferMech_ = static_cast<TW_UINT16>(item);
            return Succeed();
        }
        if (msg == MSG_RESET)
            xferMech_ = TWSX_NATIVE;
        if (msg == MSG_GET) {
            capability->ConType = TWON_ENUMERATION;
            // The list is in numeric order from 0, so xferMech_ also serves as the index:
            // TWSX_MEMORY is 2 and stands at position 2. Another order or a gap would report the
            // wrong current mechanism.
            capability->hContainer = List16({ TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY }, xferMech_, 0);
            return capability->hContainer ? Succeed() : Fail(TWCC_LOWMEMORY);
        }
        current = xferMech_;
        preset = TWSX_NATIVE;
        break;
    }
    case CAP_FEEDERENABLED:
        if (msg == MSG_SET) {
            TW_UINT32 item = 0;
            // Switching the feeder on needs a device that has one; switching it off is accepted
            // with any device.
            if (!ReadOneValue(*capability, TWTY_BOOL, item) || (item && !Device().hasFeeder))
                return Fail(TWCC_BADVALUE);
            feederEnabled_ = item != 0;
            // autoFeed_ must not stay on without the feeder. The reset below clears both for the
            // same reason, and CAP_AUTOFEED refuses to switch on first.
            if (!feederEnabled_)
                autoFeed_ = false;
            return Succeed();
        }
        if (msg == MSG_RESET)
            feederEnabled_ = autoFeed_ = false;
        current = feederEnabled_;
        break;
    case CAP_AUTOFEED:
        if (msg == MSG_SET) {
            TW_UINT32 item = 0;
            if (!ReadOneValue(*capability, TWTY_BOOL, item))
                return Fail(TWCC_BADVALUE);
            // Feeding needs the feeder.
            if (item && !feederEnabled_)
                return Fail(TWCC_CAPSEQERROR);
            autoFeed_ = item != 0;
            return Succeed();
        }
        if (msg == MSG_RESET)
            autoFeed_ = false;
        current = autoFeed_;
        break;
    case ICAP_UNITS:
        itemType = TWTY_UINT16;
        if (msg == MSG_SET) {
            TW_UINT32 item = 0;
            // Inches are the one unit on offer, so setting them succeeds without storing anything.
            if (!ReadOneValue(*capability, TWTY_UINT16, item) || item != TWUN_INCHES)
                return Fail(TWCC_BADVALUE);
            return Succeed();
        }
        current = preset = TWUN_INCHES;
        break;
    case ICAP_PIXELFLAVOR: {
        itemType = TWTY_UINT16;
        // Line art comes as the device gives it, 1 for black; grey and colour
        // with 0 for black.
        const bool lineArt = !pages_.empty() && pages_.front().kind == DibKind::Bw1;
        // Worked out before MSG_SET is handled, because the only flavor accepted is the one the
        // first page already has. With no pages yet it is TWPF_CHOCOLATE.
        current = lineArt ? TWPF_VANILLA : TWPF_CHOCOLATE;
        preset = current;
        if (msg == MSG_SET) {
            TW_UINT32 item = 0;
            if (!ReadOneValue(*capability, TWTY_UINT16, item) || item != current)
                return Fail(TWCC_BADVALUE);
            return Succeed();
        }
        break;
    }
    default:
        return Fail(TWCC_CAPUNSUPPORTED);
    }
    capability->ConType = TWON_ONEVALUE;
    // After memory transfer is set, MSG_GETCURRENT answers 2 and MSG_GETDEFAULT still answers 0,
    // TWSX_NATIVE.
    capability->hContainer = OneValue(itemType, msg == MSG_GETDEFAULT ? preset : current);
    return capability->hContainer ? Succeed() : Fail(TWCC_LOWMEMORY);
}

} // namespace dsm
