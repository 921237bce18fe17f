#pragma once

// What the scanner fuzz targets share: starting the process with the manager
// that answers from the input (FuzzDsm.h), starting and ending each input,
// and the window messages the input sends.

#include "FuzzDsm.h"
#include "FuzzSupport.h"

#include "platform/GlobalMemory.h"
#include "platform/Image.h"
#include "platform/WinApi.h"

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>

namespace scannerfuzz {

// Blocks a source's image description asks for, and pictures, are refused
// beyond this, as on a machine without more memory.
constexpr std::size_t kPixelCeiling = 64u << 20;

// Once per process: the toolkit, the memory ceiling and the manager.
inline fuzzdsm::State* Start(const char* dsmFolder)
{
    StartApplication();
    pixelmemory::SetCeiling(kPixelCeiling);
    fuzzdsm::State* dsm = fuzzdsm::LoadFromFolder(dsmFolder);
    dsm->scratch = ScratchFolder();
    return dsm;
}

// One input, from the manager's first read to the check that every block of
// the component's own is gone. What the manager handed out and nobody took is
// the manager's, and is freed here.
class Input {
public:
    Input(fuzzdsm::State& dsm, const std::uint8_t* data, std::size_t size)
        : dsm_(dsm)
    {
        dsm_.Reset(data, size);
        dsm_.scratch = ScratchFolder();
        blocksBefore_ = GlobalBlockCount();
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    fuzzdsm::Tape& Tape() { return dsm_.tape; }

    // Call once the component has let go of everything.
    void End()
    {
        for (const HGLOBAL block : dsm_.handedOut)
            GlobalFree(block);
        FUZZ_CHECK(GlobalBlockCount() == blocksBefore_);
    }

private:
    fuzzdsm::State& dsm_;
    std::size_t blocksBefore_ = 0;
};

inline void DeliverPosted()
{
    // Each post is bounded, so this ends; a few passes catch posts made
    // while posts were delivered.
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents();
}

// Sends `count` messages read from the tape (a 16-bit number, a wParam byte
// and an lParam byte) to the window, calling `after` behind each.
template <class After> void SendMessagesFromTape(fuzzdsm::Tape& tape, HWND window, int count, After&& after)
{
    for (int i = 0; i < count; ++i) {
        const UINT message = tape.U16();
        const WPARAM wParam = tape.Byte();
        const LPARAM lParam = tape.Byte();
        SendMessage(window, message, wParam, lParam);
        after();
    }
}

} // namespace scannerfuzz
