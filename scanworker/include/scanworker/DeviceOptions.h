#pragma once

// What the source's dialog offers for a SANE device, and what the user chose
// from it: plain values, read and set by the worker.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dsm {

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

// Whether a SANE source's name says it is a document feeder.
bool NamesFeederSource(const std::string& source);
// Width and height in millimetres.
std::pair<double, double> PageSizeMillimetres(PageSize size);

} // namespace dsm
