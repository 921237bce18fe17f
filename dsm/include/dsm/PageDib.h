#pragma once

// A scanned page in the forms a TWAIN application takes it: a packed DIB in
// a global block, or a Windows bitmap file.

#include "scanworker/Page.h"

#include "platform/WinTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dsm {

// Colours in the page's DIB colour table (none for 24-bit colour).
std::uint32_t DibColourCount(const Page& page);
// Header and colour table of the page's DIB, as one packed block.
std::vector<std::uint8_t> DibHeader(const Page& page);

// The whole page as a packed DIB (bottom row first) in a new global block,
// read from the spool many rows at a time, each straight into its place; 0
// when the block cannot be had or the spool cannot be read.
HGLOBAL PageToDib(const Page& page);

// PageToDib's block, held until taken; none for a page of more than
// kMostPreparedBytes, or when the block cannot be had.
constexpr std::uint64_t kMostPreparedBytes = std::uint64_t { 256 } << 20;
std::unique_ptr<PreparedDib> PrepareDib(const Page& page);

// Writes the page as a Windows bitmap file; false when the file cannot be
// written; then whatever was at `path` stays. A symbolic link at `path` is
// replaced, never followed.
bool WritePageAsBmp(const Page& page, const std::string& path);

// Pels per metre for a resolution in dots per inch; 0 when it is none, and
// the largest there is for one beyond that.
std::int32_t PelsPerMeter(double dpi);

} // namespace dsm
