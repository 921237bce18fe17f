#pragma once

// What a scanning worker gone bad (or a scanner server that feeds it) can
// send, as scripts for the fake worker, and what a user must see for each:
// one table for the source with its dialog and for picmerge-cli.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

enum class When {
    Searching, // the source's first search, then 刷新's; picmerge-cli --list-devices
    Opening, // the device chosen is read; picmerge-cli --scan before it scans
    Scanning, // a feeder batch; picmerge-cli --scan --source feeder after a file
};

// A page's resolution as the source hands it over.
struct Resolution {
    std::int32_t pelsPerMetre; // in the DIB's header
    std::int16_t whole; // TW_IMAGEINFO's XResolution
    std::uint16_t frac;
};

struct HostileCase {
    const char* name;
    std::string script;
    When when = When::Scanning;
    // The pages finished before the fault, kept: the fake worker's first ones.
    int pages = 0;
    // Why it ended, as the source says it and picmerge-cli prints it; empty
    // when nothing failed.
    std::string reason;
    // Password questions the user sees (searching: those of 刷新's search):
    // each left open until the worker has gone on ("await shown"), then
    // refused, or left open for good.
    int questions = 0;
    bool leaveQuestionOpen = false;
    // The program stops the batch (MSG_STOPFEEDER, as joining does) while the
    // question is open.
    bool stopUnderQuestion = false;
    // Searching that succeeds: the devices listed, "NAME\tLABEL\n" each.
    std::string listed;
    // Per page, when it matters.
    std::vector<Resolution> resolutions;
    // The page is too large to hand over in a test: only its buffer size
    // for a memory transfer is read (0: every page is handed over).
    std::uint32_t memoryBuffer = 0;
    // The process's descriptor limit (soft; 0: as it is).
    int descriptorLimit = 0;
    // From the start to the end, at most; with the stall and request bounds
    // at 2 s, or at their defaults.
    int boundSeconds = 10;
    bool defaultBounds = false;
    bool throughCli = true;
};

void PrintTo(const HostileCase& c, std::ostream* os);
std::vector<HostileCase> HostileCases();
