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

#include "FuzzDsm.h"
#include "FuzzSupport.h"
#include "UlvoTwain.h"
#include "Unit1.h"

#include "platform/Application.h"
#include "platform/Bitmap.h"
#include "platform/GlobalMemory.h"
#include "platform/Image.h"
#include "platform/Modules.h"
#include "platform/WinApi.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Pictures and blocks beyond this fail as on a machine without more memory.
constexpr std::size_t kPixelCeiling = 64u << 20;

fuzzdsm::State* dsm = nullptr;

void DeliverPosted()
{
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents();
}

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
    StartApplication();
    pixelmemory::SetCeiling(kPixelCeiling);
    dsm = fuzzdsm::LoadFromFolder(FUZZ_DSM_DIR);
    dsm->scratch = ScratchFolder();
    Form1 = new TForm1();
    (void)Form1->Image1->grab();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dsm->Reset(data, size);
    dsm->scratch = ScratchFolder();
    fuzzdsm::Tape& tape = dsm->tape;
    const std::size_t blocksBefore = GlobalBlockCount();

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
        const int messages = tape.Byte() % 4;
        for (int i = 0; i < messages; ++i) {
            const UINT message = tape.U16();
            const WPARAM wParam = tape.Byte();
            const LPARAM lParam = tape.Byte();
            SendMessage(window, message, wParam, lParam);
            checkBoxes();
        }
        DeliverPosted();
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
    DeliverPosted();
    for (const HGLOBAL block : dsm->handedOut)
        GlobalFree(block);
    FUZZ_CHECK(GlobalBlockCount() == blocksBefore);
    return 0;
}
