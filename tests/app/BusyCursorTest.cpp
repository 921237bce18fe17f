#include "support/WindowDriver.h"

#include <QCursor>
#include <QGuiApplication>

namespace {

bool Busy()
{
    const QCursor* cursor = QGuiApplication::overrideCursor();
    return cursor && cursor->shape() == Qt::WaitCursor;
}

// The busy cursor shows while pictures are read or joined, never while the
// user is asked for a name, and is gone afterwards whatever happened.
class BusyCursor : public WindowDriver { };

TEST_F(BusyCursor, IsGoneWhileAskingAndAfterEveryOutcome)
{
    WriteBytes(folder.Path("a.jpg"), MakeJpeg(40, 30, Stored::YCbCr, Quarters));
    WriteBytes(folder.Path("bad.jpg"), Bytes { 'x', 'y' });
    std::vector<bool> busyWhileAsked;
    TFileDialog::SetAnswerer([&](const TFileDialog& dialog) -> std::optional<std::string> {
        busyWhileAsked.push_back(Busy());
        auto& queue = dialog.DialogKind() == TFileDialog::Kind::Open ? openAnswers : saveAnswers;
        auto answer = queue.front();
        queue.pop_front();
        return answer;
    });

    ImportFile(folder.Path("a.jpg"));
    EXPECT_FALSE(Busy());
    ImportFile(folder.Path("bad.jpg"));
    EXPECT_EQ(boxes.texts.size(), 1u);
    EXPECT_FALSE(Busy());

    saveAnswers.push_back(folder.Path("missing/out.jpg")); // fails after the dialog
    Click(form->Button2);
    EXPECT_EQ(boxes.texts.size(), 2u);
    EXPECT_FALSE(Busy());

    saveAnswers.push_back(std::nullopt);
    Click(form->Button2);
    EXPECT_FALSE(Busy());
    EXPECT_EQ(busyWhileAsked, std::vector<bool>(4, false));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

} // namespace
