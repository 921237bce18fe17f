#pragma once

// A batch of pages as the worker reports it: how far it has come, and what
// it ended with.

#include "scanworker/Page.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dsm {

// How far a batch has come: the page in progress (from 1) and how much of it
// is read, in thousandths (-1 when the device does not say how long it is).
struct ScanProgress {
    int page = 0;
    int permille = 0;
    // Bytes the device has sent in this batch: what shows it is alive.
    std::uint64_t bytes = 0;
};

// A finished batch: the pages spooled, in order, and why it ended early.
struct BatchResult {
    std::vector<Page> pages;
    std::optional<std::string> error;
    bool cancelled = false;
};

} // namespace dsm
