// The scanner component's session, capabilities and message routing against
// a manager that answers from the input (FuzzDsm.h): any return codes,
// identities, containers of any size or none, made-up and stale handles,
// messages sent and posted from inside its calls. The component is loaded
// with its manager by its own path (SetDllDirectory, "TWAIN_32.DLL").
//
// The input starts with what the target reads itself:
//   configuration byte: bit 0 AutoFeed, bits 1-2 TransferType (3: none of
//     the three; the others transfer with no OnCaptrue handler), bit 3
//     ShowUI, bit 4 an OnErrorMessage handler, bit 5 that handler starts a
//     new scan, bit 6 CloseSession before destruction;
//   rounds byte: 1 + b % 3 rounds, each an Acquire, then n = byte % 8
//     messages sent to the window (16-bit number, wParam and lParam bytes),
//     then the posted messages delivered.
// The manager reads the rest as its calls come.

#include "FuzzDsm.h"
#include "FuzzSupport.h"
#include "UlvoTwain.h"

#include "platform/Bitmap.h"
#include "platform/Component.h"
#include "platform/GlobalMemory.h"
#include "platform/Modules.h"
#include "platform/WinApi.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

fuzzdsm::State* dsm = nullptr;

class FuzzTwain : public TUlvoTwain {
public:
    using TUlvoTwain::TUlvoTwain;

    // What holds after every step, whatever the manager answered.
    void CheckInvariants(HWND window, const WNDPROC& original) const
    {
        FUZZ_CHECK(!DSEnabled || DSOpen);
        FUZZ_CHECK(!DSOpen || DSMOpen);
        FUZZ_CHECK(Hooked == DSOpen);
        FUZZ_CHECK(DSMOpen || DSMLibrary == 0);
        if (!Hooked)
            FUZZ_CHECK(GetWindowLong(window, GWL_WNDPROC) == original);
    }
    bool Closed() const { return !DSMOpen && !DSOpen && !DSEnabled && !Hooked && DSMLibrary == 0; }
};

void DeliverPosted()
{
    // Each post is bounded, so this ends; a few passes catch posts made
    // while posts were delivered.
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartApplication();
    // Blocks a source's image description asks for are refused beyond this,
    // as on a machine without more memory.
    pixelmemory::SetCeiling(64u << 20);
    dsm = fuzzdsm::LoadFromFolder(FUZZ_DSM_DIR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dsm->Reset(data, size);
    dsm->scratch = ScratchFolder();
    fuzzdsm::Tape& tape = dsm->tape;
    const std::size_t blocksBefore = GlobalBlockCount();

    const std::uint8_t config = tape.Byte();
    const int rounds = 1 + tape.Byte() % 3;

    auto form = std::make_unique<TForm>();
    const HWND window = form->Handle();
    const WNDPROC original = GetWindowLong(window, GWL_WNDPROC);
    auto* twain = new FuzzTwain(form.get());
    twain->AutoFeed = (config & 1) != 0;
    twain->TransferType = static_cast<TtransferType>((config >> 1) & 3);
    const bool showUI = (config & 8) != 0;
    int reports = 0;
    if (config & 16) {
        const bool rescan = (config & 32) != 0;
        twain->OnErrorMessage
            = [&reports, twain, rescan, showUI](TComponent* sender, const std::string& text) {
                  FUZZ_CHECK(sender == twain);
                  FUZZ_CHECK(!text.empty());
                  // One new scan from a report at most, so every input ends.
                  if (++reports == 1 && rescan)
                      twain->Acquire(showUI);
              };
    }

    for (int round = 0; round < rounds; ++round) {
        twain->Acquire(showUI);
        twain->CheckInvariants(window, original);
        const int messages = tape.Byte() % 8;
        for (int i = 0; i < messages; ++i) {
            const UINT message = tape.U16();
            const WPARAM wParam = tape.Byte();
            const LPARAM lParam = tape.Byte();
            SendMessage(window, message, wParam, lParam);
            twain->CheckInvariants(window, original);
        }
        DeliverPosted();
        twain->CheckInvariants(window, original);
    }

    if (config & 64) {
        const int reportsBefore = reports;
        twain->CloseSession();
        // Closed, unless a report during the close started a new scan.
        if (reports == reportsBefore || reportsBefore >= 1) {
            FUZZ_CHECK(twain->Closed());
            FUZZ_CHECK(GetWindowLong(window, GWL_WNDPROC) == original);
        }
    }
    // The window destroys the component, which closes what is still open.
    form.reset();
    DeliverPosted();

    // What the manager handed out and nobody took is the manager's; every
    // block of the component's own must be gone.
    for (const HGLOBAL block : dsm->handedOut)
        GlobalFree(block);
    FUZZ_CHECK(GlobalBlockCount() == blocksBefore);
    return 0;
}
