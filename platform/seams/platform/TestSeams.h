#pragma once

// What tests and fuzzers put in place of the machine. Only their targets see
// this folder; the program and the libraries never include it.

#include "platform/Display.h" // the display's depth: display::SetStartupColorDepth

#include <cstddef>

namespace pixelmemory {
// Caps what CheckAvailable allows (0: no cap but the machine's).
void SetCeiling(std::size_t bytes);
// Stands in for the machine's available memory (0: read it again).
void SetAvailableForTesting(std::size_t bytes);
} // namespace pixelmemory
