#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

// One table of 32-bit handles for one kind of thing (memory blocks, modules,
// windows, device contexts, palettes, bitmaps), with one set of rules:
//
// - values start above 32 (lower ones mean an error to the callers of the
//   original interface) and step by 4; a value is not handed out again until
//   the counter wraps, and never while it is alive, so a stale or made-up
//   handle is recognised;
// - a bad handle fails safely: the accessors say "not found", never crash;
// - every call takes the table's own lock, so any thread may use it;
// - make tables with Make(): they are never destroyed, because modules still
//   release their handles while the process exits.
template <class Entry> class HandleTable {
public:
    using Handle = std::uint32_t;

    static HandleTable& Make(Handle first) { return *new HandleTable(first); }

    Handle Add(Entry entry)
    {
        std::lock_guard lock(mutex_);
        const Handle handle = NextFree();
        entries_.emplace(handle, std::move(entry));
        return handle;
    }

    // Runs f(Entry&) under the lock and returns what it returns; `otherwise`
    // when the handle is not alive.
    template <class R, class F> R With(Handle handle, R otherwise, F&& f)
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(handle);
        if (it == entries_.end())
            return otherwise;
        return f(it->second);
    }

    bool Contains(Handle handle) const
    {
        std::lock_guard lock(mutex_);
        return entries_.contains(handle);
    }

    // Removes the entry and gives it to the caller, who lets it go outside
    // the lock (its destructor may call back into the table).
    std::optional<Entry> Take(Handle handle)
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(handle);
        if (it == entries_.end())
            return std::nullopt;
        std::optional<Entry> entry(std::move(it->second));
        entries_.erase(it);
        return entry;
    }

    // Runs f(Entry&) under the lock; when f returns true the entry is
    // removed. False when the handle is not alive.
    template <class F> bool Update(Handle handle, F&& f)
    {
        std::optional<Entry> removed;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(handle);
            if (it == entries_.end())
                return false;
            if (f(it->second)) {
                removed.emplace(std::move(it->second));
                entries_.erase(it);
            }
        }
        return true;
    }

    // The first live handle whose entry satisfies pred(Entry&), given to
    // f(Handle, Entry&) under the same lock; otherwise a new entry made by
    // make() is added. Returns the handle either way.
    template <class Pred, class F, class Make> Handle FindOrAdd(Pred&& pred, F&& found, Make&& make)
    {
        std::lock_guard lock(mutex_);
        for (auto& [handle, entry] : entries_) {
            if (pred(entry)) {
                found(handle, entry);
                return handle;
            }
        }
        const Handle handle = NextFree();
        entries_.emplace(handle, make());
        return handle;
    }

    std::size_t Count() const
    {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    explicit HandleTable(Handle first)
        : first_(first < 36 ? 36 : first)
        , next_(first_)
    {
    }

    Handle NextFree()
    {
        for (;;) {
            const Handle handle = next_;
            next_ += 4;
            if (next_ < first_)
                next_ = first_;
            if (!entries_.contains(handle))
                return handle;
        }
    }

    const Handle first_;
    Handle next_;
    mutable std::mutex mutex_;
    std::unordered_map<Handle, Entry> entries_;
};
