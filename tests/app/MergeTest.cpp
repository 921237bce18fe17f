/*
 * Fills the picture list, clicks the merge button and checks the file, the dialogs, the error
 * boxes and whether the program ends. The layout tests compute every expected pixel from a list of
 * pieces and compare it with the decoded file. The remaining tests cover an empty list, empty
 * pictures, a cancelled dialog, file names, size limits and a failed write. The program ends after
 * a save or a cancel, but goes on when there is nothing to join or an error was shown.
 */
#include "support/WindowDriver.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// A picture of one grey level; a negative level stands for an empty picture.
struct Piece {
    int width, height, level;
};

// Multiplying by 0x010101 copies the level into all three channels, so 80 becomes 0x505050.
TBitmap PieceBitmap(const Piece& p)
{
    return SolidBitmap(p.width, p.height, static_cast<TColor>(p.level) * 0x010101u);
}

// Compares the whole joined picture with the layout the pieces must have:
// stacked in order, each centred (extra column on the right), white around.
void ExpectLayout(const TBitmap& joined, const std::vector<Piece>& order)
{
    // Empty pieces count for neither width nor height, here and in the drawing loop below.
    int width = 0, height = 0;
    for (const Piece& p : order) {
        if (p.level < 0)
            continue;
        width = std::max(width, p.width);
        height += p.height;
    }
    ASSERT_EQ(joined.Width(), width);
    ASSERT_EQ(joined.Height(), height);
    // Everything starts as white ground, and the pieces are then painted over it from top to
    // bottom.
    std::vector<int> expected(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 255);
    int top = 0;
    for (const Piece& p : order) {
        if (p.level < 0)
            continue;
        // Integer division rounds down, which puts the odd column on the right: 100 within 103
        // gets 1 column on the left and 2 on the right.
        const int left = (width - p.width) / 2;
        for (int y = top; y < top + p.height; ++y)
            for (int x = left; x < left + p.width; ++x)
                expected[static_cast<std::size_t>(y * width + x)] = p.level;
        top += p.height;
    }
    // Grey levels are far enough apart that JPEG's error at quality 90 cannot
    // turn one into another.
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int level = expected[static_cast<std::size_t>(y * width + x)];
            const TColor got = joined.Pixel(x, y);
            // The levels used are 0, 80, 160 and 255, so neighbours are at least 80 apart and 40
            // is half of that. Every mismatch raises the count, but only the first five are
            // printed, so a shifted picture does not flood the output.
            if (ChannelDistance(got, static_cast<TColor>(level) * 0x010101u) > 40 && wrong++ < 5)
                ADD_FAILURE() << "at " << x << "," << y << " got " << ColourText(got) << " want grey "
                              << level;
        }
    }
    EXPECT_EQ(wrong, 0);

    // The ground is exactly white: grey pictures leave the colour planes
    // flat, so each 8 x 8 block of white comes back from JPEG unchanged.
    for (int by = 0; by + 8 <= height; by += 8) {
        for (int bx = 0; bx + 8 <= width; bx += 8) {
            bool white = true;
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x)
                    white = white && expected[static_cast<std::size_t>(y * width + x)] == 255;
            // A block that a piece touches is skipped, because the error of its edge spreads over
            // all 64 pixels, including the white ones.
            if (!white)
                continue;
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x)
                    if (joined.Pixel(x, y) != clWhite && wrong++ < 5)
                        ADD_FAILURE()
                            << "ground at " << x << "," << y << " is " << ColourText(joined.Pixel(x, y));
        }
    }
    // The count carries on from the first comparison, so this also fails if only that one did, and
    // both share the limit of five messages.
    EXPECT_EQ(wrong, 0);
}

struct MergeCase {
    const char* title;
    std::vector<Piece> appended;
    std::string clicks; // '<' previous, '>' next, 'x' remove, after appending
    std::vector<int> remaining; // indexes into `appended`, in list order afterwards
};

// GoogleTest finds this overload by argument type and prints the title instead of the raw bytes of
// the case.
void PrintTo(const MergeCase& c, std::ostream* os)
{
    *os << c.title;
}

class MergeLayout : public WindowDriver, public ::testing::WithParamInterface<MergeCase> { };

TEST_P(MergeLayout, PicturesAreStackedInListOrderCentredOnWhite)
{
    const MergeCase& c = GetParam();
    for (const Piece& p : c.appended) {
        const TBitmap bitmap = PieceBitmap(p);
        // The bitmap lives only for this round of the loop, so the list cannot depend on it
        // afterwards. An empty piece is passed as null, the same way a scanner event without a
        // picture arrives.
        form->AppendPicture(p.level < 0 ? nullptr : &bitmap);
    }
    for (const char click : c.clicks)
        Click(click == '<' ? form->Button3 : click == '>' ? form->Button4 : form->Button5);
    // Noted before the merge so that both numbers can be compared once it is done.
    const int count = PictureCount, current = CurrentNumber;
    ASSERT_EQ(count, static_cast<int>(c.remaining.size()));

    saveAnswers.push_back(folder.Path("joined.jpg"));
    Click(form->Button2);

    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    EXPECT_EQ(saveShown, 1);
    EXPECT_TRUE(app->Terminated());
    ExpectCounts(count, current); // the list is read, never changed
    std::vector<Piece> order;
    for (int index : c.remaining)
        order.push_back(c.appended[static_cast<std::size_t>(index)]);
    ExpectLayout(Decoded(folder.Path("joined.jpg")), order);
}

// Titles become test names, so they may hold only letters, digits and underscores and must differ.
// In order_after_removals the fifth picture is current after appending; three steps back reach the
// second, and removing it makes the first current. One step forward then reaches the original
// third, which goes too, leaving indexes 0, 3 and 4. In wide_white_margins the 16 wide piece has
// 40 white columns on either side, enough for whole blocks of ground.
INSTANTIATE_TEST_SUITE_P(Cases, MergeLayout,
    ::testing::Values(MergeCase { "one_picture", { { 100, 50, 0 } }, "", { 0 } },
        MergeCase { "widths_100_and_101", { { 100, 20, 0 }, { 101, 30, 80 } }, "", { 0, 1 } },
        MergeCase { "widths_100_and_103", { { 100, 20, 0 }, { 103, 30, 80 } }, "", { 0, 1 } },
        MergeCase {
            "narrow_between_wide", { { 64, 16, 160 }, { 9, 33, 0 }, { 64, 8, 80 } }, "", { 0, 1, 2 } },
        MergeCase {
            "wide_white_margins", { { 96, 24, 80 }, { 16, 40, 0 }, { 40, 16, 160 } }, "", { 0, 1, 2 } },
        MergeCase { "order_after_removals",
            { { 40, 10, 0 }, { 40, 12, 80 }, { 30, 14, 160 }, { 20, 8, 80 }, { 40, 6, 160 } }, "<<<x>x",
            { 0, 3, 4 } },
        MergeCase { "empty_picture_takes_no_room", { { 20, 10, 0 }, { 0, 0, -1 }, { 30, 10, 160 } }, "",
            { 0, 1, 2 } }),
    [](const ::testing::TestParamInfo<MergeCase>& param) { return std::string(param.param.title); });

class Merge : public WindowDriver { };

// An empty list ends the click before the dialog, unlike a list of empty pictures, which is saved.
TEST_F(Merge, WithNoPicturesNothingHappens)
{
    Click(form->Button2);
    EXPECT_EQ(saveShown, 0);
    EXPECT_FALSE(app->Terminated());
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(Merge, OnlyEmptyPicturesGiveAnEmptyFile)
{
    form->AppendPicture(nullptr);
    form->AppendPicture(nullptr);
    saveAnswers.push_back(folder.Path("empty.jpg"));
    Click(form->Button2);
    EXPECT_TRUE(boxes.texts.empty());
    // Asserted because reading the size below makes sense only if the file is there. With no
    // pixels to encode, the file is created but stays at zero bytes.
    ASSERT_TRUE(FileExists(folder.Path("empty.jpg")));
    EXPECT_EQ(ReadBytes(folder.Path("empty.jpg")).size(), 0u);
    EXPECT_TRUE(app->Terminated());
}

TEST_F(Merge, CancellingWritesNothingAndStillEnds)
{
    const TBitmap picture = SolidBitmap(10, 10, clBlack);
    form->AppendPicture(&picture);
    // No value stands for a cancelled dialog. Cancelling ends the program just as saving does.
    saveAnswers.push_back(std::nullopt);
    Click(form->Button2);
    EXPECT_EQ(saveShown, 1);
    EXPECT_TRUE(folder.Names().empty());
    EXPECT_TRUE(app->Terminated());
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(Merge, ChosenNameIsCompletedAndAnExistingFileReplaced)
{
    const struct {
        const char* typed;
        const char* written;
        bool existsBefore;
    } cases[] = {
        { "merged", "merged.jpg", false },
        { "picture.png", "picture.png", false },
        { "old.jpg", "old.jpg", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Each case needs a fresh list; the height of 8 checked below would be larger if an
        // earlier picture were still joined. The new form is built before the assignment destroys
        // the old one.
        form = std::make_unique<TForm1>();
        const TBitmap picture = SolidBitmap(24, 8, clBlack);
        form->AppendPicture(&picture);
        // The old content is far longer than the new picture needs.
        if (c.existsBefore)
            WriteBytes(folder.Path(c.written), Bytes(100000, 0x11));
        saveAnswers.push_back(folder.Path(c.typed));
        Click(form->Button2);
        EXPECT_TRUE(boxes.texts.empty());
        // Decoding picture.png as JPEG shows that a typed extension changes only the name, not the
        // format.
        const TBitmap written = Decoded(folder.Path(c.written));
        EXPECT_EQ(written.Width(), 24);
        EXPECT_EQ(written.Height(), 8);
    }
    // The complete listing also shows that no temporary or extra file is left behind.
    EXPECT_EQ(folder.Names(), (std::vector<std::string> { "merged.jpg", "old.jpg", "picture.png" }));
}

// Pictures that cannot be joined are found while measuring: one error box,
// no dialog, the list as it was and the program still running.
TEST_F(Merge, JoinedPicturesTooLargeAreRefusedBeforeTheDialog)
{
    // The limit for a side is 65500. The first case is one column too wide and the second one row
    // too tall, at 40000 + 25501 = 65501. In the third both sides are within the limit, so only
    // memory can refuse it.
    const struct {
        const char* title;
        std::vector<std::pair<int, int>> sizes;
        std::string box;
    } cases[] = {
        { "wider than JPEG allows", { { 65501, 1 }, { 10, 10 } }, JpegErrorText(JERR_IMAGE_TOO_BIG) + "." },
        { "taller than JPEG allows", { { 1, 40000 }, { 1, 25501 } },
            JpegErrorText(JERR_IMAGE_TOO_BIG) + "." },
        // 40000 x 60001 pixels: more than 2^31, and 7 GB in 24 bits.
        { "more than the machine holds", { { 40000, 1 }, { 1, 60000 } }, "Out of system resources." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        form = std::make_unique<TForm1>();
        for (const auto& [w, h] : c.sizes) {
            const TBitmap picture(w, h);
            form->AppendPicture(&picture);
        }
        // Going back to the first picture makes the current number differ from the count, so a
        // merge that moved the position would be noticed.
        form->Button3->click();
        const TBitmap shown = form->Image1->Picture();
        boxes.texts.clear();
        saveShown = 0;
        {
            // The ceiling covers only the merge, not the making of the pictures. The first case
            // needs only about 2 MB, 65501 x 11 pixels of 3 bytes, so there it is the side limit
            // that refuses.
            MemoryCeiling ceiling(64u << 20);
            Click(form->Button2);
        }
        EXPECT_EQ(boxes.texts, std::vector<std::string> { c.box });
        EXPECT_EQ(saveShown, 0);
        EXPECT_FALSE(app->Terminated());
        ExpectCounts(static_cast<int>(c.sizes.size()), 1);
        EXPECT_TRUE(form->Image1->Picture().SharesPixelsWith(shown));
    }
    EXPECT_TRUE(folder.Names().empty());
}

// The largest side JPEG allows is joined; one row or column more is refused.
TEST_F(Merge, SidesOfExactly65500PixelsAreJoined)
{
    // The first case reaches the limit in height, 40000 + 25500, and the second in width, with a
    // height of 1 + 2 = 3.
    const struct {
        std::vector<std::pair<int, int>> sizes;
    } cases[] = {
        { { { 1, 40000 }, { 1, 25500 } } },
        { { { 65500, 1 }, { 3, 2 } } },
    };
    for (const auto& c : cases) {
        form = std::make_unique<TForm1>();
        int width = 0, height = 0;
        for (const auto& [w, h] : c.sizes) {
            const TBitmap picture = SolidBitmap(w, h, clBlack);
            form->AppendPicture(&picture);
            width = std::max(width, w);
            height += h;
        }
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        boxes.texts.clear();
        // Both rounds save under the same name, so the second replaces the file of the first.
        saveAnswers.push_back(folder.Path("tall.jpg"));
        Click(form->Button2);
        EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
        TJPEGImage written;
        written.ReadJpegFile(folder.Path("tall.jpg"));
        EXPECT_EQ(written.Width(), width);
        EXPECT_EQ(written.Height(), height);
    }
}

TEST_F(Merge, FileThatCannotBeCreatedIsReportedAndTheProgramGoesOn)
{
    const TBitmap picture = SolidBitmap(10, 10, clBlack);
    form->AppendPicture(&picture);
    form->AppendPicture(&picture);
    // The folder named here does not exist and must not be created either, as the empty listing
    // below confirms.
    saveAnswers.push_back(folder.Path("missing/out.jpg"));
    Click(form->Button2);
    EXPECT_EQ(boxes.texts,
        std::vector<std::string> {
            "Cannot create file \"" + folder.Path("missing/out.jpg") + "\". No such file or directory." });
    EXPECT_EQ(boxes.captions, std::vector<std::string> { "图片合并工具" });
    EXPECT_FALSE(app->Terminated());
    ExpectCounts(2, 2);
    EXPECT_TRUE(folder.Names().empty());

    // The user can try again.
    saveAnswers.push_back(folder.Path("out.jpg"));
    Click(form->Button2);
    // A height of 20 shows that both 10 pixel pictures were still in the list after the failed
    // attempt.
    EXPECT_EQ(Decoded(folder.Path("out.jpg")).Height(), 20);
    EXPECT_TRUE(app->Terminated());
}

} // namespace
