#pragma once

#include "scanworker/Page.h"

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace dsm {

// One frame as the device describes it after sane_start.
struct FrameShape {
    SANE_Frame format = SANE_FRAME_GRAY;
    int depth = 8;
    int pixelsPerLine = 0;
    int bytesPerLine = 0;
};

// The frame format in parameters a backend filled in, or none when it is not
// one of the five SANE knows: the field is written by C code that may leave
// any integer there, which is no value of the enumeration.
std::optional<SANE_Frame> FrameFormatOf(const SANE_Parameters& parameters);

// The DIB a frame goes into; none for what cannot be shown (a depth other
// than 1, 8 or 16, an unknown format, a line shorter than its pixels).
std::optional<DibKind> DibKindFor(const FrameShape& frame);

// Converts one device line into one DIB row (blue, green, red for colour).
// Grey and RGB frames write the whole row; a red, green or blue frame of a
// three-pass device writes only its own channel and leaves the others. 16-bit
// samples (in the machine's order) keep their high byte; 1-bit colour
// samples become 0 or 255, read as SANE packs them: each byte eight pixels
// of one channel, leftmost in the top bit, the channels of an RGB line
// taking turns byte by byte. `line` holds frame.bytesPerLine bytes, `row`
// DibRowBytes(kind, frame.pixelsPerLine). Padding bytes and bits beyond the
// last pixel are written as zero by the frames that write whole rows.
void ConvertLine(const FrameShape& frame, DibKind kind, const std::uint8_t* line, std::uint8_t* row);

} // namespace dsm
