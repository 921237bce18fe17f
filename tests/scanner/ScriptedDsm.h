#pragma once

// A data source manager for tests, built as its own "libtwain_32.so": it
// records every call and answers from a script that the test sets. The test
// loads the same file that the component loads, and keeps it loaded, so both
// see one State; everything here but the entries is inline for that reason.

#include "platform/WinMessage.h"
#include "twain/TwainTypes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace scripted {

struct Call {
    std::size_t index = 0;
    TW_IDENTITY origin {};
    bool toSource = false; // a destination identity was given
    TW_IDENTITY dest {};
    TW_UINT32 dg = 0;
    TW_UINT16 dat = 0;
    TW_UINT16 msg = 0;
    std::vector<std::uint8_t> data; // the data record as it came in
    std::vector<std::uint8_t> container; // DAT_CAPABILITY: the container's bytes as they came in
    MSG event {}; // DAT_EVENT: the message offered
    TW_HANDLE returnedContainer = 0; // DAT_CAPABILITY: the container handed back
    TW_UINT16 result = 0;

    template <class T> T Data() const
    {
        T value {};
        std::memcpy(&value, data.data(), std::min(sizeof(T), data.size()));
        return value;
    }
    TW_ONEVALUE Container() const
    {
        TW_ONEVALUE value {};
        std::memcpy(&value, container.data(), std::min(sizeof(value), container.size()));
        return value;
    }
    bool Is(TW_UINT32 g, TW_UINT16 a, TW_UINT16 m) const { return dg == g && dat == a && msg == m; }
    // "DG_CONTROL/DAT_PARENT/MSG_OPENDSM", for messages and tables.
    std::string Name() const;
};

struct Post {
    UINT message;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

struct Reply {
    // Unset: success, but TWRC_NOTDSEVENT for DAT_EVENT and a failure for a
    // query of a capability the source does not have.
    std::optional<TW_UINT16> code;
    // DAT_EVENT: the TWMessage of the answer.
    TW_UINT16 twMessage = MSG_NULL;
    // DAT_CAPABILITY with MSG_GET or MSG_GETCURRENT: the Item of a new
    // one-value container handed back, also with a failure code. Unset: the
    // source's own value on success, when it has the capability.
    std::optional<TW_UINT32> item;
    // Posted to the parent window (from OPENDSM) before the call returns.
    std::vector<Post> posts;
    // Run inside the call, after it has been recorded and answered, with the
    // caller's data record.
    std::function<void(const Call&, TW_MEMREF data)> action;
    // Run like the action, after it; its answer, when it gives one, is the
    // call's code (a source that decides as it goes).
    std::function<std::optional<TW_UINT16>(const Call&, TW_MEMREF data)> decide;
};

using Action = std::function<void(const Call&, TW_MEMREF data)>;

inline Reply Answer(TW_UINT16 code)
{
    Reply reply;
    reply.code = code;
    return reply;
}
// DAT_EVENT: the code and the TWMessage.
inline Reply Answer(TW_UINT16 code, TW_UINT16 twMessage)
{
    Reply reply = Answer(code);
    reply.twMessage = twMessage;
    return reply;
}
inline Reply AnswerWithItem(TW_UINT16 code, TW_UINT32 item)
{
    Reply reply = Answer(code);
    reply.item = item;
    return reply;
}
inline Reply Deciding(std::function<std::optional<TW_UINT16>(const Call&, TW_MEMREF data)> decide)
{
    Reply reply;
    reply.decide = std::move(decide);
    return reply;
}
inline Reply Doing(Action action, std::optional<TW_UINT16> code = std::nullopt)
{
    Reply reply;
    reply.code = code;
    reply.action = std::move(action);
    return reply;
}

using Triplet = std::tuple<TW_UINT32, TW_UINT16, TW_UINT16>;

struct State {
    std::vector<Call> calls;

    // Answers, the first that applies: by call index, the next one queued for
    // the triplet, by the offered window message (DAT_EVENT), the standing
    // answer for the triplet, and else an empty Reply.
    std::map<std::size_t, Reply> atIndex;
    std::map<Triplet, std::deque<Reply>> queued;
    std::map<UINT, Reply> events;
    std::map<Triplet, Reply> standing;

    // The source's capabilities and their values. MSG_GET of one not here
    // fails; MSG_SET stores unless setsIgnored.
    std::map<TW_UINT16, TW_UINT32> capabilities;
    bool setsIgnored = false;

    // MSG_OPENDSM gives an application identity with Id 0 the next Id.
    TW_UINT32 nextAppId = 101;
    // What MSG_OPENDS fills in.
    TW_IDENTITY source {};
    HWND parent = 0;

    void Reset();
    void Queue(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, Reply reply);
    void Always(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, Reply reply);
    std::vector<Call> Calls(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg) const;
    // Every call but DAT_EVENT, as "DG/DAT/MSG" names.
    std::vector<std::string> Names() const;
};

namespace detail {
inline std::string DgName(TW_UINT32 dg)
{
    switch (dg) {
    case DG_CONTROL:
        return "DG_CONTROL";
    case DG_IMAGE:
        return "DG_IMAGE";
    default:
        return "DG_" + std::to_string(dg);
    }
}

inline std::string DatName(TW_UINT16 dat)
{
    static const std::map<TW_UINT16, const char*> names {
        { DAT_CAPABILITY, "DAT_CAPABILITY" },
        { DAT_EVENT, "DAT_EVENT" },
        { DAT_IDENTITY, "DAT_IDENTITY" },
        { DAT_PARENT, "DAT_PARENT" },
        { DAT_PENDINGXFERS, "DAT_PENDINGXFERS" },
        { DAT_SETUPMEMXFER, "DAT_SETUPMEMXFER" },
        { DAT_SETUPFILEXFER, "DAT_SETUPFILEXFER" },
        { DAT_USERINTERFACE, "DAT_USERINTERFACE" },
        { DAT_IMAGEINFO, "DAT_IMAGEINFO" },
        { DAT_IMAGEMEMXFER, "DAT_IMAGEMEMXFER" },
        { DAT_IMAGENATIVEXFER, "DAT_IMAGENATIVEXFER" },
        { DAT_IMAGEFILEXFER, "DAT_IMAGEFILEXFER" },
        { DAT_PALETTE8, "DAT_PALETTE8" },
    };
    auto it = names.find(dat);
    return it == names.end() ? "DAT_" + std::to_string(dat) : it->second;
}

inline std::string MsgName(TW_UINT16 msg)
{
    static const std::map<TW_UINT16, const char*> names {
        { MSG_GET, "MSG_GET" },
        { MSG_GETCURRENT, "MSG_GETCURRENT" },
        { MSG_SET, "MSG_SET" },
        { MSG_OPENDSM, "MSG_OPENDSM" },
        { MSG_CLOSEDSM, "MSG_CLOSEDSM" },
        { MSG_OPENDS, "MSG_OPENDS" },
        { MSG_CLOSEDS, "MSG_CLOSEDS" },
        { MSG_ENABLEDS, "MSG_ENABLEDS" },
        { MSG_DISABLEDS, "MSG_DISABLEDS" },
        { MSG_PROCESSEVENT, "MSG_PROCESSEVENT" },
        { MSG_ENDXFER, "MSG_ENDXFER" },
    };
    auto it = names.find(msg);
    return it == names.end() ? "MSG_" + std::to_string(msg) : it->second;
}

} // namespace detail

inline std::string Call::Name() const
{
    return detail::DgName(dg) + "/" + detail::DatName(dat) + "/" + detail::MsgName(msg);
}

inline void State::Reset()
{
    *this = State();
}

inline void State::Queue(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, Reply reply)
{
    queued[{ dg, dat, msg }].push_back(std::move(reply));
}

inline void State::Always(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, Reply reply)
{
    standing[{ dg, dat, msg }] = std::move(reply);
}

inline std::vector<Call> State::Calls(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg) const
{
    std::vector<Call> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
        [&](const Call& call) { return call.Is(dg, dat, msg); });
    return found;
}

inline std::vector<std::string> State::Names() const
{
    std::vector<std::string> names;
    for (const Call& call : calls) {
        if (call.dat != DAT_EVENT)
            names.push_back(call.Name());
    }
    return names;
}

} // namespace scripted

// The library's one state, for the component's calls and the test's script.
extern "C" scripted::State* ScriptedDsm();
