// Scanning into the main window: the three transfers and the delivery of
// each image to the window's list and view, against a manager that answers
// from the input (FuzzDsm.h) with any counts, handles, image descriptions,
// strip sizes, files and palettes. Pictures that arrive are painted in the
// view and removed again; every block of the component's own is freed.
//
// The input starts with what the target reads itself:
//   configuration byte: bits 0-1 TransferType (3: native), bit 2 an
//     OnFileNameNeeded handler, bits 3-4 the name it gives (a file in the
//     scratch folder, one in a folder that does not exist, a name of 300
//     characters, nothing), bit 5 AutoFeed;
//   rounds byte: 1 + b % 2 rounds, each the scan button, then n = byte % 4
//     messages sent to the window, then the posted messages delivered.
// The manager reads the rest as its calls come.

#include "ScannerTarget.h"
#include "app/Unit1.h"
#include "scanner/UlvoTwain.h"

#include "platform/Application.h"

#include <QPixmap>
#include <QPushButton>
#include <string>

namespace {

fuzzdsm::State* dsm = nullptr;

std::string NameToGive(int choice)
{
    switch (choice) {
    case 0:
        return ScratchFolder() + "/picked.bmp";
    case 1:
        return ScratchFolder() + "/no-such-folder/picked.bmp";
    case 2:
        return ScratchFolder() + "/" + std::string(300, 'n');
    default:
        return {};
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dsm = scannerfuzz::Start(FUZZ_DSM_DIR);
    Form1 = new TForm1();
    (void)Form1->Image1->grab();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    scannerfuzz::Input input(*dsm, data, size);
    fuzzdsm::Tape& tape = input.Tape();

    const std::uint8_t config = tape.Byte();
    const int rounds = 1 + tape.Byte() % 2;
    TUlvoTwain* twain = Form1->UlvoTwain1;
    const int mechanism = config & 3;
    twain->TransferType = mechanism == 3 ? doNativeTransfer : static_cast<TtransferType>(mechanism);
    twain->AutoFeed = (config & 32) != 0;
    if (config & 4) {
        const std::string name = NameToGive((config >> 3) & 3);
        twain->OnFileNameNeeded = [name](TComponent*, std::string& FileName) { FileName = name; };
    } else {
        twain->OnFileNameNeeded = nullptr;
    }

    const HWND window = Form1->Handle();
    // The component raises nothing; the one error box a scan may bring is
    // the window's own, when a picture cannot be added for want of memory.
    auto checkBoxes = [boxes = ErrorBoxCount()]() mutable {
        if (ErrorBoxCount() != boxes)
            FUZZ_CHECK(LastErrorBoxText() == "Out of system resources.");
        boxes = ErrorBoxCount();
    };
    for (int round = 0; round < rounds; ++round) {
        RunHandler([] { Form1->Button6Click(Form1->Button6); });
        checkBoxes();
        scannerfuzz::SendMessagesFromTape(tape, window, tape.Byte() % 4, checkBoxes);
        scannerfuzz::DeliverPosted();
        checkBoxes();
    }

    FUZZ_CHECK(PictureCount == static_cast<std::int32_t>(Pictures.size()));
    FUZZ_CHECK(CurrentNumber == PictureCount);
    if (PictureCount > 0) {
        const QPixmap painted = Form1->Image1->grab();
        FUZZ_CHECK(!painted.isNull());
    }
    while (PictureCount > 0)
        RunHandler([] { Form1->Button5Click(Form1->Button5); });

    twain->CloseSession();
    scannerfuzz::DeliverPosted();
    input.End();
    return 0;
}
