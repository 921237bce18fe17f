#pragma once

// What the source's dialog calls the choices a device offers.

#include "scanworker/DeviceOptions.h"

#include <string>

namespace dsm {

std::string ModeLabel(const ModeChoice& mode);
std::string SourceLabel(const std::string& source);
std::string PageSizeLabel(PageSize size);

} // namespace dsm
