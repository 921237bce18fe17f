#include "FuzzDsm.h"

#include "platform/GlobalMemory.h"
#include "platform/WinApi.h"
#include "platform/WinMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzdsm {
namespace {

State state;
// PICMERGE_FUZZ_VERBOSE=1 traces every call, to see what one input does.
const bool verbose = std::getenv("PICMERGE_FUZZ_VERBOSE") != nullptr;

void SendOrPost(State& s, bool send)
{
    const UINT message = s.tape.U16();
    const WPARAM wParam = s.tape.Byte();
    const LPARAM lParam = s.tape.Byte();
    if (send) {
        if (s.depth < kMaxDepth)
            SendMessage(s.parent, message, wParam, lParam);
    } else if (s.posts < kMaxPosts) {
        ++s.posts;
        PostMessage(s.parent, message, wParam, lParam);
    }
}

void Unterminated(TW_IDENTITY& identity)
{
    std::memset(identity.Version.Info, 'I', sizeof(identity.Version.Info));
    std::memset(identity.Manufacturer, 'M', sizeof(identity.Manufacturer));
    std::memset(identity.ProductFamily, 'F', sizeof(identity.ProductFamily));
    std::memset(identity.ProductName, 'N', sizeof(identity.ProductName));
}

void AnswerIdentity(State& s, TW_IDENTITY* identity, std::uint8_t flags)
{
    if (!identity)
        return;
    if (flags & idWholeRecord)
        s.tape.Fill(identity, sizeof(*identity));
    if (flags & idSetId)
        identity->Id = s.tape.U32();
    if (flags & idUnterminated)
        Unterminated(*identity);
}

void AnswerCapability(State& s, TW_CAPABILITY* capability)
{
    if (!capability)
        return;
    switch (s.tape.Byte() % 6) {
    case capLeave:
        break;
    case capNewContainer: {
        const std::size_t choices = std::size(kContainerSizes);
        const std::size_t pick = s.tape.Byte() % choices;
        const std::size_t size = pick == choices - 1 ? s.tape.U16() : kContainerSizes[pick];
        capability->ConType = s.tape.U16();
        const HGLOBAL block = GlobalAlloc(GHND, size);
        if (block) {
            s.handedOut.push_back(block);
            if (auto* bytes = static_cast<std::uint8_t*>(GlobalLock(block))) {
                s.tape.Fill(bytes, std::min(size, kContainerBytesFromTape));
                GlobalUnlock(block);
            }
        }
        capability->hContainer = block;
        break;
    }
    case capMadeUpHandle:
        capability->hContainer = s.tape.U32();
        break;
    case capEarlierHandle: {
        const std::uint8_t index = s.tape.Byte();
        if (!s.handedOut.empty())
            capability->hContainer = s.handedOut[index % s.handedOut.size()];
        break;
    }
    case capFreeCallers:
        GlobalFree(capability->hContainer);
        break;
    case capLockCallers:
        GlobalLock(capability->hContainer);
        break;
    }
}

void AnswerEvent(State& s, TW_EVENT* event)
{
    if (!event)
        return;
    const std::uint8_t m = s.tape.Byte();
    const std::size_t pick = m % std::size(kEventMessages);
    event->TWMessage = pick == std::size(kEventMessages) - 1 ? s.tape.U16() : kEventMessages[pick];
    if ((m & 0x80) && event->pEvent) {
        auto* msg = static_cast<MSG*>(event->pEvent);
        msg->message = s.tape.U16();
        msg->wParam = s.tape.Byte();
        msg->lParam = s.tape.Byte();
    }
}

} // namespace
} // namespace fuzzdsm

extern "C" fuzzdsm::State* FuzzDsm()
{
    return &fuzzdsm::state;
}

extern "C" __attribute__((visibility("default"))) TW_UINT16 DSM_Entry(
    pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    using namespace fuzzdsm;
    (void)dest;
    State& s = state;
    ++s.calls;
    ++s.depth;

    const std::uint8_t b = s.tape.Byte();
    const TW_UINT16 code = (b & 0x80) ? s.tape.U16() : static_cast<TW_UINT16>(b & 0x0F);

    if (dat == DAT_PARENT && msg == MSG_OPENDSM && data)
        s.parent = *static_cast<HWND*>(data);

    if (verbose)
        std::fprintf(stderr, "%*sDSM_Entry dg %u dat 0x%04x msg 0x%04x -> %u\n", 2 * (s.depth - 1), "",
            static_cast<unsigned>(dg), dat, msg, code);

    const std::uint8_t nested = s.tape.Byte();
    if (nested & nestSend)
        SendOrPost(s, true);
    if (nested & nestPost)
        SendOrPost(s, false);

    switch (dat) {
    case DAT_PARENT: {
        const std::uint8_t flags = s.tape.Byte();
        AnswerIdentity(s, origin, flags & (idSetId | idUnterminated));
        if ((flags & idParentHandle) && data)
            *static_cast<HWND*>(data) = s.tape.U32();
        break;
    }
    case DAT_IDENTITY:
        AnswerIdentity(s, static_cast<TW_IDENTITY*>(data), s.tape.Byte());
        break;
    case DAT_CAPABILITY:
        AnswerCapability(s, static_cast<TW_CAPABILITY*>(data));
        break;
    case DAT_EVENT:
        AnswerEvent(s, static_cast<TW_EVENT*>(data));
        break;
    default:
        break;
    }

    if (verbose && dat == DAT_EVENT && data)
        std::fprintf(stderr, "%*s  TWMessage 0x%04x\n", 2 * (s.depth - 1), "",
            static_cast<TW_EVENT*>(data)->TWMessage);
    --s.depth;
    return code;
}
