#pragma once

// The devices a worker finds.

#include <string>
#include <vector>

namespace dsm {

struct DeviceEntry {
    std::string name; // SANE's name, to open it by
    std::string label; // what the user sees
};

// What the worker found when it opened the first device, and every device
// the same search found.
struct DeviceInfo {
    bool found = false;
    std::string name;
    bool hasFeeder = false;
    std::string error; // why there is no device
    std::vector<DeviceEntry> devices;
    std::string listError; // why the search failed
};

} // namespace dsm
