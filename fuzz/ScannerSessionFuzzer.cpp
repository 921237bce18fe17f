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

#include "ScannerTarget.h"
#include "scanner/UlvoTwain.h"

#include "platform/Component.h"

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dsm = scannerfuzz::Start(FUZZ_DSM_DIR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    scannerfuzz::Input input(*dsm, data, size);
    fuzzdsm::Tape& tape = input.Tape();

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
        scannerfuzz::SendMessagesFromTape(
            tape, window, tape.Byte() % 8, [&] { twain->CheckInvariants(window, original); });
        scannerfuzz::DeliverPosted();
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
    scannerfuzz::DeliverPosted();
    input.End();
    return 0;
}
