/*
 * Drives the main window's browsing buttons and checks that the picture list, the count and number
 * labels and the large view agree after each action. Scripted cases append small pictures and
 * click previous, next or remove, then read the list back as a string of letters, recognising a
 * picture by the pixels it shares rather than by its colours. The remaining tests look at pixel
 * ownership, holder visibility and what is left once the window is destroyed. List, count and
 * current number are read as globals, so each case relies on the previous window having emptied
 * them.
 */
#include "app/Unit1.h"
#include "platform/Image.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Pictures are named by a letter; '_' is an empty picture.
TBitmap PictureNamed(char name)
{
    // Kept between calls so that one letter gives bitmaps sharing the same pixels; a fresh bitmap
    // per call would never match in NameOf.
    static std::map<char, TBitmap> made;
    if (name == '_')
        return TBitmap();
    auto it = made.find(name);
    // Width grows with the letter, so A is 3 pixels wide, B 4 and C 5.
    if (it == made.end())
        it = made.emplace(name, SolidBitmap(3 + (name - 'A'), 2, static_cast<TColor>(name) * 0x010203)).first;
    return it->second;
}

// Tries each letter until the pixels are shared. A picture with equal colours but pixels of its
// own comes out as '?', so an unwanted deep copy fails the comparison of names.
char NameOf(const TBitmap& picture)
{
    if (picture.Empty())
        return '_';
    for (char c = 'A'; c <= 'Z'; ++c)
        if (picture.SharesPixelsWith(PictureNamed(c)))
            return c;
    return '?';
}

struct Step {
    std::string action; // "+X" append picture X, "+_" append none, "<" previous, ">" next, "x" remove
    std::string list; // the names in list order afterwards
    // Counted from 1; 0 means that no picture is shown.
    int current;
};

struct BrowseCase {
    const char* title;
    std::vector<Step> steps;
};

class Browsing : public ::testing::TestWithParam<BrowseCase> {
protected:
    std::unique_ptr<TForm1> form = std::make_unique<TForm1>();
};

TEST_P(Browsing, ListLabelsAndViewMoveTogether)
{
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(step.action);
        if (step.action[0] == '+') {
            const TBitmap source = PictureNamed(step.action[1]);
            form->AppendPicture(step.action[1] == '_' ? nullptr : &source);
        } else {
            // Whatever is neither "<" nor ">" presses remove, so a mistyped action deletes a
            // picture.
            QPushButton* button = step.action == "<" ? form->Button3
                : step.action == ">"                 ? form->Button4
                                                     : form->Button5;
            QTest::mouseClick(button, Qt::LeftButton);
        }
        std::string names;
        for (TImage* holder : Pictures)
            names += NameOf(holder->Picture());
        EXPECT_EQ(names, step.list);
        EXPECT_EQ(PictureCount, static_cast<int>(step.list.size()));
        EXPECT_EQ(CurrentNumber, step.current);
        EXPECT_EQ(form->Label1->text(), QString::number(step.list.size()));
        EXPECT_EQ(form->Label2->text(), QString::number(step.current));
        // With list "ACD" and current 2 this is index 1, 'C'. At 0 the view must be empty, and the
        // list is not indexed.
        const char shown = step.current ? step.list[static_cast<std::size_t>(step.current - 1)] : '_';
        EXPECT_EQ(NameOf(form->Image1->Picture()), shown);
    }
}

// Removal shows the picture before the removed one, or the new first when there was none before:
// "ABCD" at 2 becomes "ACD" at 1, while "ABC" at 1 becomes "BC" at 1. Appending always jumps to
// the new last entry.
INSTANTIATE_TEST_SUITE_P(Cases, Browsing,
    ::testing::Values(
        BrowseCase { "EmptyListIgnoresEveryButton", { { "<", "", 0 }, { ">", "", 0 }, { "x", "", 0 } } },
        BrowseCase { "OnePicture",
            { { "+A", "A", 1 }, { "<", "A", 1 }, { ">", "A", 1 }, { "x", "", 0 }, { "x", "", 0 } } },
        BrowseCase { "RemoveFirstOfMany",
            { { "+A", "A", 1 }, { "+B", "AB", 2 }, { "+C", "ABC", 3 }, { "<", "ABC", 2 }, { "<", "ABC", 1 },
                { "<", "ABC", 1 }, { "x", "BC", 1 }, { ">", "BC", 2 }, { ">", "BC", 2 } } },
        BrowseCase { "RemoveMiddleShowsTheOneBefore",
            { { "+A", "A", 1 }, { "+B", "AB", 2 }, { "+C", "ABC", 3 }, { "+D", "ABCD", 4 },
                { "<", "ABCD", 3 }, { "<", "ABCD", 2 }, { "x", "ACD", 1 }, { ">", "ACD", 2 },
                { "x", "AD", 1 } } },
        BrowseCase { "RemoveLastMovesNothing",
            { { "+A", "A", 1 }, { "+B", "AB", 2 }, { "+C", "ABC", 3 }, { "x", "AB", 2 }, { "x", "A", 1 } } },
        BrowseCase { "AppendWhileAnEarlierOneIsShown",
            { { "+A", "A", 1 }, { "+B", "AB", 2 }, { "<", "AB", 1 }, { "+C", "ABC", 3 },
                { "<", "ABC", 2 } } },
        BrowseCase { "EmptyPicturesAreEntriesLikeAnyOther",
            { { "+_", "_", 1 }, { "+A", "_A", 2 }, { "+_", "_A_", 3 }, { "<", "_A_", 2 }, { "x", "__", 1 },
                { ">", "__", 2 }, { "x", "_", 1 }, { "x", "", 0 } } }),
    [](const ::testing::TestParamInfo<BrowseCase>& param) { return std::string(param.param.title); });

TEST(BrowsingPixels, RemovalMovesPicturesWithoutCopyingPixels)
{
    TForm1 form;
    std::vector<TBitmap> originals;
    for (int i = 0; i < 6; ++i)
        originals.push_back(SolidBitmap(500, 400, static_cast<TColor>(i * 40)));
    for (const auto& b : originals)
        form.AppendPicture(&b);
    // Appending six leaves the sixth shown, so five steps back reach the first, whose removal
    // shifts every other entry.
    for (int i = 0; i < 5; ++i)
        QTest::mouseClick(form.Button3, Qt::LeftButton);
    ASSERT_EQ(CurrentNumber, 1);

    // Read after the setup, so that only detaches made by the removal count.
    const auto before = TBitmap::DetachCount();
    QTest::mouseClick(form.Button5, Qt::LeftButton);
    EXPECT_EQ(TBitmap::DetachCount(), before);
    ASSERT_EQ(PictureCount, 5);
    // Entry k must now hold what was entry k + 1, down to the same pixels.
    for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(Pictures[static_cast<std::size_t>(k)]->Picture().SharesPixelsWith(
            originals[static_cast<std::size_t>(k + 1)]))
            << k;
    EXPECT_TRUE(form.Image1->Picture().SharesPixelsWith(originals[1]));
}

TEST(BrowsingPixels, AppendKeepsACopyThatOutlivesTheSource)
{
    TForm1 form;
    {
        TBitmap source = SolidBitmap(4, 4, 0x00FF00);
        form.AppendPicture(&source);
        // Painting happens before the source is destroyed, so the checks below cover both a later
        // change and the end of its lifetime.
        source.Canvas().FillRect({ 0, 0, 4, 4 }, clBlack); // the caller changes its own
    }
    EXPECT_EQ(Pictures[0]->Picture().Pixel(2, 2), 0x00FF00u);
    EXPECT_EQ(form.Image1->Picture().Pixel(2, 2), 0x00FF00u);
    EXPECT_TRUE(Pictures[0]->isHidden());
    EXPECT_EQ(Pictures[0]->parent(), &form);
}

// Holders belong to the window but never show: neither those appended before
// it is shown nor those appended after.
TEST(BrowsingPixels, HoldersStayHiddenOnTheShownWindow)
{
    TForm1 form;
    const TBitmap picture = SolidBitmap(4, 4, clBlack);
    form.AppendPicture(&picture);
    form.show();
    form.AppendPicture(&picture);
    // Children of a hidden window are invisible anyway, so the checks on the holders mean
    // something only once the window itself is visible.
    ASSERT_TRUE(form.Image1->isVisible());
    for (const TImage* holder : Pictures) {
        EXPECT_TRUE(holder->isHidden());
        EXPECT_FALSE(holder->isVisible());
    }
}

TEST(BrowsingPixels, ClosingTheWindowEmptiesTheList)
{
    auto form = std::make_unique<TForm1>();
    const TBitmap source = SolidBitmap(4, 4, clWhite);
    form->AppendPicture(&source);
    // Destroys the window; only the globals are read afterwards.
    form.reset();
    EXPECT_TRUE(Pictures.empty());
    EXPECT_EQ(PictureCount, 0);
}

} // namespace
