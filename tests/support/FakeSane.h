#pragma once

// A SANE device of the tests' own making, behind the same table as libsane:
// a grey feeder that can jam, run empty or go slow on purpose, and counts
// what is done to it.

#include "worker/SaneApi.h"

#include <atomic>
#include <functional>
#include <set>
#include <thread>

struct FakeDevice {
    bool present = true;
    int pagesInFeeder = 3;
    int width = 5;
    int lines = 3;
    // A flatbed alone, with no feeder to choose.
    bool flatbedOnly = false;
    // Dots per inch, read back from the resolution option.
    int resolution = 100;
    // As a C backend writes it: any integer, known frame or not.
    int format = SANE_FRAME_GRAY;
    // The page (0 is the first) whose reads fail, and how.
    int failAtPage = -1;
    SANE_Status failStatus = SANE_STATUS_JAMMED;
    // Every read waits this long and gives one byte: a scan that would take
    // ages.
    int slowReadMilliseconds = 0;
    // Rows sent past the `lines` announced.
    int extraLines = 0;
    // Colour in three frames, red, green and blue, one after the other.
    bool threePass = false;
    // Called on the scanning thread as each frame ends.
    std::function<void()> frameEnded;

    // What happened.
    std::atomic<int> inits { 0 };
    std::atomic<int> searches { 0 };
    std::atomic<int> exits { 0 };
    std::atomic<int> opens { 0 };
    std::atomic<int> closes { 0 };
    std::atomic<int> cancels { 0 };
    std::atomic<int> reads { 0 };
    std::set<std::thread::id> threads;
    std::string source = "Flatbed";
    std::atomic<int> page { 0 };
    int rowsSent = 0;
    int frame = 0;
    int bytesInRow = 0;
};

// The device behind FakeSane(); reset by ResetFakeDevice().
FakeDevice& TheFakeDevice();
void ResetFakeDevice();
const dsm::SaneApi& FakeSane();
// The grey value of every pixel of page `index`.
inline int FakePageValue(int index)
{
    return 10 * (index + 1);
}
