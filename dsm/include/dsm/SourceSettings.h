#pragma once

#include "scanworker/DeviceOptions.h"

#include <optional>

namespace dsm {

// The device and settings of the last scan, kept in the desktop's usual
// settings file (~/.config/picmerge/scanner.conf), so that the dialog opens
// with them.
std::optional<ScanChoice> LoadScanChoice();
void SaveScanChoice(const ScanChoice& choice);

} // namespace dsm
