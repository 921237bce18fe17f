#pragma once

// What the source's dialog offers for a SANE device, and setting it: read
// and set on the engine's thread only, where every SANE call is made.

#include "ScanEngine.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace dsm {

// A device's option as SANE describes it; false when the device has none.
struct DeviceOption {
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
DeviceOption FindOption(const SaneApi& api, SANE_Handle handle, const char* name);
// Sets a string option, cut to what the option holds.
SANE_Status SetString(const SaneApi& api, SANE_Handle handle, const DeviceOption& o, const std::string& value);

enum class ColourKind { Colour, Grey, BlackWhite, Other };

// One colour mode as offered: a SANE mode, and a depth to set with it (0:
// leave the device's).
struct ModeChoice {
    std::string saneMode;
    int depth = 0;
    ColourKind kind = ColourKind::Other;
    // The same setting of the device, whatever it is called.
    bool operator==(const ModeChoice& other) const
    {
        return saneMode == other.saneMode && depth == other.depth;
    }
};

enum class PageSize { WholeArea, A4, Letter };

struct DeviceOptions {
    std::string name;
    std::vector<ModeChoice> modes;
    int currentMode = -1;
    std::vector<int> resolutions; // dpi, ascending
    int currentResolution = 0;
    std::vector<std::string> sources;
    std::string currentSource;
    // The scan area in millimetres; 0 when the device does not give it so.
    double areaWidth = 0;
    double areaHeight = 0;
    std::vector<PageSize> pageSizes; // what the area allows
};

// What the user chose in the dialog.
struct ScanChoice {
    std::string device;
    ModeChoice mode;
    int resolution = 0;
    std::string source;
    PageSize pageSize = PageSize::WholeArea;
    bool Feeder() const;
};

// The devices SANE finds; `error` says why there are none when SANE fails.
std::vector<DeviceEntry> ListDevices(const SaneApi& api, std::string& error);
// Makes `name` the open device (closing another); the reason when it cannot.
std::optional<std::string> OpenDevice(SaneSession& session, const std::string& name);
DeviceOptions DescribeDevice(const SaneApi& api, SANE_Handle handle, const std::string& name);
// Sets source, mode, depth, resolution and scan area; the reason when the
// device refuses.
std::optional<std::string> ApplyChoice(const SaneApi& api, SANE_Handle handle, const ScanChoice& choice);

// Texts the user sees.
std::string ModeLabel(const ModeChoice& mode);
std::string SourceLabel(const std::string& source);
std::string PageSizeLabel(PageSize size);
bool NamesFeederSource(const std::string& source);
// Width and height in millimetres.
std::pair<double, double> PageSizeMillimetres(PageSize size);

} // namespace dsm
