#pragma once

// A SANE device's options: reading what it offers and setting the user's
// choice, on the engine's thread only, where every SANE call is made.

#include "scanworker/DeviceOptions.h"
#include "worker/ScanEngine.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace dsm {

// A device's option as SANE describes it; false when the device has none.
struct SaneOption {
    SANE_Int index = 0;
    const SANE_Option_Descriptor* d = nullptr;
    explicit operator bool() const { return d != nullptr; }
    bool Active() const { return d && SANE_OPTION_IS_ACTIVE(d->cap); }
    bool Settable() const { return Active() && SANE_OPTION_IS_SETTABLE(d->cap); }
    bool Numeric() const
    {
        return d && (d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED)
            && d->size >= SANE_Int(sizeof(SANE_Word));
    }
    double ToDouble(SANE_Word w) const { return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : double(w); }
    SANE_Word FromDouble(double v) const
    {
        return d->type == SANE_TYPE_FIXED ? SANE_FIX(v) : static_cast<SANE_Word>(std::lround(v));
    }
};

// The option called `name`.
SaneOption FindOption(const SaneApi& api, SANE_Handle handle, const char* name);
// Sets a string option, cut to what the option holds.
SANE_Status SetString(const SaneApi& api, SANE_Handle handle, const SaneOption& o, const std::string& value);

// The devices SANE finds; `error` says why there are none when SANE fails.
std::vector<DeviceEntry> ListDevices(const SaneApi& api, std::string& error);
// Makes `name` the open device (closing another); the reason when it cannot.
std::optional<std::string> OpenDevice(SaneSession& session, const std::string& name);
DeviceOptions DescribeDevice(const SaneApi& api, SANE_Handle handle, const std::string& name);
// Sets source, mode, depth, resolution and scan area; the reason when the
// device refuses.
std::optional<std::string> ApplyChoice(const SaneApi& api, SANE_Handle handle, const ScanChoice& choice);

} // namespace dsm
