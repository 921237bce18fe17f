#pragma once

// Scanning from the command line: the same worker process the window's
// scanner source uses, without a display and without anyone to ask.

#include "scanworker/DeviceOptions.h"
#include "scanworker/Devices.h"
#include "scanworker/Page.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

enum class ScanSource { AsSet, Flatbed, Feeder };

struct ScanSettings {
    std::string device; // empty: the first one found
    ScanSource source = ScanSource::AsSet;
    std::optional<dsm::ColourKind> mode; // none: as the device is set
    int resolution = 0; // 0: as the device is set
    // None: the whole area. A4 and Letter only where the area holds them.
    std::optional<dsm::PageSize> pageSize;
};

// The name --page-size gives a page size.
const char* PageSizeName(dsm::PageSize size);

// Nothing could be scanned: no device, or a setting it does not offer.
struct ScanError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ScannedPages {
    std::vector<dsm::Page> pages;
    // Why the batch ended before its end: the pages are those before it.
    std::optional<std::string> fault;
};

// The scanners SANE finds, through a worker of their own.
std::vector<dsm::DeviceEntry> FindScanners();

// Scans a batch: one page from a flatbed, the whole stack from a feeder.
// With `progress`, how far it is shows on standard error.
ScannedPages ScanPages(const ScanSettings& settings, bool progress);

// Row `y` of a page in blue, green, red bytes, as the joined picture's rows
// are; `stored` has room for the page's stored row. False when the spool
// cannot be read.
bool ReadPageRow(const dsm::Page& page, int y, std::vector<std::uint8_t>& stored, std::uint8_t* bgr);

} // namespace cli
