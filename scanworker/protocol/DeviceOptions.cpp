/*
 * Judges by its name whether a scan source is a feeder, and gives each page size in millimetres,
 * with 0 by 0 standing for the whole area.
 */
#include "scanworker/DeviceOptions.h"

#include <algorithm>
#include <cctype>

namespace dsm {

bool NamesFeederSource(const std::string& source)
{
    std::string lower = source;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Matches anywhere in the lowered name, so "ADF Duplex" counts; an empty source holds none of
    // these words and is no feeder.
    return lower.find("adf") != std::string::npos || lower.find("feeder") != std::string::npos
        || lower.find("automatic document") != std::string::npos;
}

bool ScanChoice::Feeder() const
{
    return NamesFeederSource(source);
}

std::pair<double, double> PageSizeMillimetres(PageSize size)
{
    switch (size) {
    case PageSize::A4:
        return { 210.0, 297.0 };
    case PageSize::Letter:
        return { 215.9, 279.4 };
    case PageSize::WholeArea:
        break;
    }
    return { 0.0, 0.0 };
}

} // namespace dsm
