/*
 * Turns a scanner's colour mode, source name and a page size into display labels; a mode or source
 * it does not recognise keeps the device's own text.
 */
#include "dsm/Labels.h"

#include <strings.h>

namespace dsm {

std::string ModeLabel(const ModeChoice& mode)
{
    switch (mode.kind) {
    case ColourKind::Colour:
        return "彩色";
    case ColourKind::Grey:
        return "灰度";
    case ColourKind::BlackWhite:
        return "黑白";
    case ColourKind::Other:
        break;
    }
    return mode.saneMode;
}

std::string SourceLabel(const std::string& source)
{
    if (NamesFeederSource(source))
        return "自动进纸器";
    // The whole name must match, letter case aside: "FLATBED" becomes 平板, but "Flatbed 2" would
    // come back unchanged.
    for (const char* flatbed : { "flatbed", "normal", "document table" }) {
        if (strcasecmp(source.c_str(), flatbed) == 0)
            return "平板";
    }
    return source;
}

std::string PageSizeLabel(PageSize size)
{
    switch (size) {
    case PageSize::A4:
        return "A4";
    case PageSize::Letter:
        return "Letter";
    case PageSize::WholeArea:
        break;
    }
    return "整个扫描区域";
}

} // namespace dsm
