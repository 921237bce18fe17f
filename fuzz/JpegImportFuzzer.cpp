// Import from file with any bytes as the chosen file: read, decode and shown
// in the main window's view, once at the usual display depth and once at
// 8 bits per pixel. Every input either fails with one error box and leaves the
// list as it was, or adds exactly one picture of the size its header gave
// (and is then removed again).

#include "FuzzSupport.h"
#include "app/Unit1.h"
#include "imaging/JpegImage.h"

#include "platform/Application.h"
#include "platform/Bitmap.h"
#include "platform/Dialogs.h"
#include "platform/Image.h"

#include <QPixmap>
#include <QPushButton>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace {

// Pictures that would need more pixel memory than this are refused with
// "Out of system resources", as on a machine that has no more; it keeps every
// run far below the fuzzer's own memory limit.
constexpr std::size_t kPixelCeiling = 24u << 20;

InputFile* input = nullptr;

// The picture's size as the file's header gives it; none when the header
// cannot be read.
std::optional<std::pair<int, int>> HeaderSize()
{
    try {
        TJPEGImage probe;
        probe.ReadJpegFile(input->Path());
        return std::pair(probe.Width(), probe.Height());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ImportOnce(int depth, const std::optional<std::pair<int, int>>& header)
{
    display::SetStartupColorDepth(depth);
    const std::int32_t countBefore = PictureCount;
    const std::size_t boxesBefore = ErrorBoxCount();

    // As the button does it: the handler's errors reach the error box.
    RunHandler([] { Form1->Button1Click(Form1->Button1); });

    const bool failed = ErrorBoxCount() != boxesBefore;
    if (failed) {
        FUZZ_CHECK(ErrorBoxCount() == boxesBefore + 1);
        FUZZ_CHECK(PictureCount == countBefore);
        return;
    }
    FUZZ_CHECK(PictureCount == countBefore + 1);
    FUZZ_CHECK(CurrentNumber == PictureCount);
    const TBitmap& shown = Form1->Image1->Picture();
    // At full size, as the header said.
    FUZZ_CHECK(header.has_value());
    FUZZ_CHECK(shown.Width() == header->first && shown.Height() == header->second);
    // The quantizer was asked for 236 colours at most.
    if (shown.PixelFormat() == TPixelFormat::pf8bit)
        FUZZ_CHECK(shown.Palette().size() <= 236);
    // Paints the view as the window would.
    const QPixmap painted = Form1->Image1->grab();
    FUZZ_CHECK(!painted.isNull());

    // Removing it again keeps the list, and the memory, from growing.
    RunHandler([] { Form1->Button5Click(Form1->Button5); });
    FUZZ_CHECK(PictureCount == countBefore);
}

// A first import through the project's own encoder, so that what the toolkit
// sets up once (fonts, caches) is not taken for a leak of the first input.
void WarmUp()
{
    TBitmap picture(9, 7);
    picture.Canvas().FillRect({ 0, 0, 9, 7 }, 0x00336699);
    TJPEGImage jpeg;
    jpeg.TakeBitmap(picture);
    jpeg.WriteJpegFile(input->Path());
    const auto header = HeaderSize();
    ImportOnce(24, header);
    ImportOnce(8, header);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartApplication();
    pixelmemory::SetCeiling(kPixelCeiling);
    input = new InputFile();
    TFileDialog::SetAnswerer([](const TFileDialog&) -> std::optional<std::string> { return input->Path(); });
    Form1 = new TForm1();
    // A third of the window's view: painting samples the picture the same
    // way at any size, and a smaller view leaves more time for decoding.
    Form1->Image1->resize(Form1->Image1->width() / 3, Form1->Image1->height() / 3);
    WarmUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input->Set(data, size);
    const auto header = HeaderSize();
    ImportOnce(24, header);
    ImportOnce(8, header);
    return 0;
}
