/*
 * Acts as a TWAIN source manager for tests: the entry point copies what the caller passed, picks a
 * reply from the script, applies it to the caller's record and returns a code. Script and record
 * live in one static State, so a test that loads the same library reads and changes what the entry
 * point works with. The call is stored before it is answered, so its data bytes show the caller's
 * input, not the reply.
 */
#include "ScriptedDsm.h"

#include "platform/GlobalMemory.h"
#include "platform/WinApi.h"
#include "twain/RecordSize.h"

#include <algorithm>

namespace scripted {
namespace {

std::vector<std::uint8_t> BlockBytes(TW_HANDLE block)
{
    const std::size_t size = GlobalSize(block);
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(block));
    // A handle that can't be locked gives no bytes, which Call::Container() reads as an all-zero
    // record.
    if (!bytes)
        return {};
    std::vector<std::uint8_t> copy(bytes, bytes + size);
    GlobalUnlock(block);
    return copy;
}

// The block is handed over unlocked and isn't freed here; it passes to the caller with the
// capability record.
TW_HANDLE NewOneValue(TW_UINT16 itemType, TW_UINT32 item)
{
    const HGLOBAL block = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    auto* value = static_cast<TW_ONEVALUE*>(GlobalLock(block));
    if (value) {
        value->ItemType = itemType;
        value->Item = item;
        GlobalUnlock(block);
    }
    return block;
}

// Only a queued reply is used up. An atIndex match returns before the queue is looked at, so a
// reply queued for the same triplet waits for the next call.
Reply Choose(State& state, const Call& call)
{
    const Triplet triplet { call.dg, call.dat, call.msg };
    if (auto it = state.atIndex.find(call.index); it != state.atIndex.end())
        return it->second;
    if (auto it = state.queued.find(triplet); it != state.queued.end() && !it->second.empty()) {
        Reply reply = std::move(it->second.front());
        it->second.pop_front();
        return reply;
    }
    if (call.Is(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT)) {
        if (auto it = state.events.find(call.event.message); it != state.events.end())
            return it->second;
    }
    if (auto it = state.standing.find(triplet); it != state.standing.end())
        return it->second;
    return Reply();
}

TW_UINT16 ItemTypeOf(TW_UINT16 cap)
{
    return cap == CAP_FEEDERENABLED || cap == CAP_AUTOFEED ? TWTY_BOOL : TWTY_UINT16;
}

} // namespace

} // namespace scripted

using scripted::Call;
using scripted::Reply;
using namespace scripted;

extern "C" scripted::State* ScriptedDsm()
{
    static scripted::State state;
    return &state;
}

extern "C" TW_UINT16 DSM_Entry(
    pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    scripted::State& state = *ScriptedDsm();
    Call call;
    call.index = state.calls.size();
    if (origin)
        call.origin = *origin;
    call.toSource = dest != nullptr;
    if (dest)
        call.dest = *dest;
    call.dg = dg;
    call.dat = dat;
    call.msg = msg;
    if (data) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        call.data.assign(bytes, bytes + twain::RecordSize(dat));
    }
    if (dat == DAT_CAPABILITY && data)
        call.container = BlockBytes(static_cast<pTW_CAPABILITY>(data)->hContainer);
    if (dat == DAT_EVENT && data) {
        if (const auto* offered = static_cast<const MSG*>(static_cast<pTW_EVENT>(data)->pEvent))
            call.event = *offered;
    }
    state.calls.push_back(call);

    const Reply reply = Choose(state, call);
    TW_UINT16 code = reply.code.value_or(dat == DAT_EVENT ? TWRC_NOTDSEVENT : TWRC_SUCCESS);

    if (call.Is(DG_CONTROL, DAT_PARENT, MSG_OPENDSM) && data) {
        state.parent = *static_cast<const HWND*>(data);
        // An Id once given is kept: a second open with Id 101 leaves nextAppId at 102.
        if (code == TWRC_SUCCESS && origin && origin->Id == 0)
            origin->Id = state.nextAppId++;
    }
    if (call.Is(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS) && data && code == TWRC_SUCCESS)
        *static_cast<pTW_IDENTITY>(data) = state.source;
    if (dat == DAT_CAPABILITY && data) {
        auto* capability = static_cast<pTW_CAPABILITY>(data);
        if (msg == MSG_GET || msg == MSG_GETCURRENT) {
            std::optional<TW_UINT32> item = reply.item;
            const auto known = state.capabilities.find(capability->Cap);
            if (!item && code == TWRC_SUCCESS && known != state.capabilities.end())
                item = known->second;
            // A code set by the script wins over this failure. An item scripted without a code for
            // an unknown capability still gets a container, along with TWRC_FAILURE.
            if (!reply.code && known == state.capabilities.end())
                code = TWRC_FAILURE;
            if (item) {
                capability->ConType = TWON_ONEVALUE;
                capability->hContainer = NewOneValue(ItemTypeOf(capability->Cap), *item);
            }
            state.calls[call.index].returnedContainer = capability->hContainer;
        } else if (msg == MSG_SET && code == TWRC_SUCCESS && !state.setsIgnored) {
            state.capabilities[capability->Cap] = call.Container().Item;
        }
    }
    if (dat == DAT_EVENT && data)
        static_cast<pTW_EVENT>(data)->TWMessage = reply.twMessage;

    for (const scripted::Post& post : reply.posts)
        PostMessage(state.parent, post.message, post.wParam, post.lParam);
    if (reply.action)
        reply.action(call, data);
    // Changes made above followed the earlier code: when decide turns a success into a failure, a
    // new Id or stored capability stays.
    if (reply.decide) {
        if (const auto decided = reply.decide(call, data))
            code = *decided;
    }

    // Found again by index, since an action that makes the component call in again appends to
    // calls and may move its storage.
    state.calls[call.index].result = code;
    return code;
}
