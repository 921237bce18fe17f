/*
 * Imports JPEG files through the window's own button and checks the counts, the picture shown, the
 * error boxes and finally the joined file. Each test writes its streams into the driver's folder,
 * queues dialog answers where it needs them, and clicks as a user would. Good files add an entry
 * and become the current picture; a refused file must leave both the list and the shown pixels
 * alone.
 */
#include "support/WindowDriver.h"

#include <cstdio>
#include <sys/stat.h>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// The colour is captured by value because the returned pattern outlives this call; position and
// size are ignored.
Pattern Solid(TColor colour)
{
    return [colour](int, int, int, int) { return colour; };
}

constexpr TColor kRed = 0x000000FF;
constexpr TColor kBlue = 0x00FF0000;
constexpr TColor kGrey = 0x00808080;

class Import : public WindowDriver { };

TEST_F(Import, PicturesFromFilesAreJoinedIntoOneFileAndTheProgramEnds)
{
    WriteBytes(folder.Path("red.jpg"), MakeJpeg(40, 30, Stored::YCbCr, Solid(kRed)));
    WriteBytes(folder.Path("grey.jpg"), MakeJpeg(20, 10, Stored::Grey, Solid(kGrey)));
    // A JPEG stream under another name is read like any other.
    WriteBytes(folder.Path("blue.dat"), MakeJpeg(30, 20, Stored::YCbCr, Solid(kBlue), true));

    ImportFile(folder.Path("red.jpg"));
    ExpectCounts(1, 1);
    EXPECT_EQ(form->Image1->Picture().Width(), 40);
    ImportFile(folder.Path("grey.jpg"));
    // A greyscale stream stays at 8 bits per pixel in the window instead of being widened to
    // colour.
    EXPECT_EQ(form->Image1->Picture().PixelFormat(), TPixelFormat::pf8bit);
    ImportFile(folder.Path("red.jpg")); // the same file twice gives two entries
    ImportFile(folder.Path("blue.dat"));
    ExpectCounts(4, 4);
    EXPECT_EQ(form->Image1->Picture().Width(), 30);
    EXPECT_EQ(form->Image1->Picture().Height(), 20);
    EXPECT_EQ(openShown, 4);

    // Remove the grey picture: red, red, blue remain.
    Click(form->Button3);
    // Every import made the new picture current, so two steps back lead from 4 to 2, the grey one.
    // Removing it makes its predecessor, number 1, current.
    Click(form->Button3);
    ExpectCounts(4, 2);
    Click(form->Button5);
    ExpectCounts(3, 1);

    // The name is given without an extension, and the file is looked for below with .jpg added.
    saveAnswers.push_back(folder.Path("joined"));
    Click(form->Button2);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    EXPECT_TRUE(app->Terminated());

    // The widest picture sets the width, 40, and the heights add up to 30 + 30 + 20 = 80. Blue
    // starts at column (40 - 30) / 2 = 5 and row 60. The samples keep a few pixels away from the
    // edges, where JPEG blurs colours, and the tolerance of 40 absorbs the loss of encoding twice.
    const TBitmap joined = Decoded(folder.Path("joined.jpg"));
    ASSERT_EQ(joined.Width(), 40);
    ASSERT_EQ(joined.Height(), 80);
    const struct {
        int x, y;
        TColor colour;
    } looks[] = {
        { 20, 15, kRed }, { 2, 2, kRed }, { 37, 27, kRed }, // first red, full width
        { 20, 45, kRed }, { 2, 32, kRed }, // second red
        { 20, 70, kBlue }, { 7, 62, kBlue }, { 32, 77, kBlue }, // blue at x 5 to 34
        { 1, 70, clWhite }, { 38, 70, clWhite }, // margins beside it
    };
    for (const auto& look : looks) {
        EXPECT_LE(ChannelDistance(joined.Pixel(look.x, look.y), look.colour), 40)
            << look.x << "," << look.y << " " << ColourText(joined.Pixel(look.x, look.y));
    }
}

TEST_F(Import, BadFilesShowOneErrorAndChangeNothing)
{
    const Bytes good = MakeJpeg(16, 16, Stored::YCbCr, Quarters);
    // Files of a few hundred bytes whose headers declare pictures of 13 GB,
    // and of 768 MB: more than half of the 1 GiB said to be available below.
    Bytes huge = MakeJpeg(16, 16, Stored::YCbCr, Quarters);
    // Only the size in the header changes; the scan data still belongs to a 16 x 16 picture, so
    // the refusal has to come from the declared size.
    PatchFrameSize(huge, 65500, 65500);
    Bytes large = huge;
    PatchFrameSize(large, 16000, 16000);
    const struct {
        const char* title;
        std::optional<Bytes> content; // none: the file does not exist
        // An @ in the text stands for the file's full path, which is known only once the folder
        // exists.
        std::string box;
        bool pipe = false;
    } cases[] = {
        { "not a JPEG stream", Bytes { 'G', 'I', 'F', '8', '9', 'a' }, JpegErrorText(JERR_NO_SOI) + "." },
        { "start of image only", Bytes { 0xFF, 0xD8 }, JpegErrorText(JERR_NO_IMAGE) + "." },
        { "empty", Bytes {}, JpegErrorText(JERR_INPUT_EMPTY) + "." },
        { "five components", MakeJpeg(8, 8, Stored::Components5, Quarters),
            JpegErrorText(JERR_CONVERSION_NOTIMPL) + "." },
        { "missing", std::nullopt, "Cannot open file \"@\". No such file or directory." },
        { "declares 65500 x 65500", huge, "Out of system resources." },
        { "declares 16000 x 16000", large, "Out of system resources." },
        { "named pipe", std::nullopt, "Cannot open file \"@\". Invalid argument.", true },
    };
    AvailableMemory available(std::size_t { 1 } << 30);
    WriteBytes(folder.Path("good.jpg"), good);
    ImportFile(folder.Path("good.jpg"));
    // Kept for the SharesPixelsWith check, which shows that the very same pixels stay on display
    // after each bad file, not merely an equal picture.
    const TBitmap shown = form->Image1->Picture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string path = folder.Path(std::string(c.title) + ".jpg");
        if (c.content)
            WriteBytes(path, *c.content);
        if (c.pipe) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        }
        boxes.texts.clear();
        {
            // Opening a pipe for reading normally blocks until somebody opens it for writing, and
            // nobody does here. The import therefore has to refuse the pipe without waiting.
            PipeRescue rescue(path);
            ImportFile(path);
            EXPECT_FALSE(rescue.Rescued()) << "the window waited for a writer";
        }
        std::string box = c.box;
        if (auto at = box.find('@'); at != std::string::npos)
            box.replace(at, 1, path);
        // Comparing the whole list also proves that exactly one box appeared.
        EXPECT_EQ(boxes.texts, std::vector<std::string> { box });
        ExpectCounts(1, 1);
        EXPECT_TRUE(form->Image1->Picture().SharesPixelsWith(shown));
    }
}

TEST_F(Import, CancelChangesNothingAndACutOffFileIsImported)
{
    openAnswers.push_back(std::nullopt);
    Click(form->Button1);
    EXPECT_EQ(openShown, 1);
    ExpectCounts(0, 0);

    const Bytes whole = MakeJpeg(32, 32, Stored::YCbCr, Quarters);
    // libjpeg treats a premature end of data as a warning and fills in the rest, so the picture
    // keeps the full width declared in its header.
    WriteBytes(folder.Path("cut.jpg"), CutOff(whole));
    ImportFile(folder.Path("cut.jpg"));
    EXPECT_TRUE(boxes.texts.empty());
    ExpectCounts(1, 1);
    EXPECT_EQ(form->Image1->Picture().Width(), 32);
}

} // namespace
