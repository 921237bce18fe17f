#pragma once

// Pictures turned upright from their EXIF orientation, for --auto-orient.

#include <cstddef>
#include <cstdint>
#include <vector>

// The orientation (1 to 8) an Exif segment (APP1 payload, "Exif\0\0" first)
// gives its picture; 1, as stored, when the segment is empty, unreadable, or
// holds no valid value.
int ExifOrientation(const std::vector<std::uint8_t>& segment);

// Whether the picture's sides swap when turned upright (5 to 8).
inline bool SwapsSides(int orientation)
{
    return orientation >= 5 && orientation <= 8;
}

// Row `row` of the upright picture, from a whole `width` x `height` picture of
// 3-byte pixels stored top row first, into `out` (its upright width in pixels).
void UprightRow(
    const std::uint8_t* picture, int width, int height, int orientation, int row, std::uint8_t* out);

// Mirrors a row of 3-byte pixels in place (orientation 2, which needs no
// other row).
void MirrorRow(std::uint8_t* row, int width);
