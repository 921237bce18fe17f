/*
 * Holds one process-wide colour depth, 24 until set, in an atomic.
 */
#include "platform/Display.h"

#include <atomic>

namespace display {
namespace {
std::atomic<int> depth { 24 };
}

int StartupColorDepth()
{
    return depth;
}

void SetStartupColorDepth(int bits)
{
    depth = bits;
}
} // namespace display
