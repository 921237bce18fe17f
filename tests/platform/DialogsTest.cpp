/*
 * Checks how the file dialogs complete typed names, translate filters and report a cancel. Some
 * tests replace the user with an answerer function, others let Execute open the real Qt dialog and
 * drive it from a WhenModalOpens callback. Either has to be set up before Execute, which returns
 * only once the dialog has been answered.
 */
#include "platform/Dialogs.h"
#include "support/TestSupport.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

class DialogAnswers : public ::testing::Test {
protected:
    // The answerer is static and so outlives the test; left set, it would answer for the tests
    // that need a real dialog.
    void TearDown() override { TFileDialog::SetAnswerer(nullptr); }
};

TEST_F(DialogAnswers, TypedNamesGetTheDefaultExtensionAndAFullPath)
{
    TSaveDialog dialog(nullptr);
    dialog.DefaultExt = "jpg";
    const auto cwd = std::filesystem::current_path();
    const struct {
        const char* typed;
        std::string expected;
    } cases[] = {
        { "/tmp/out", "/tmp/out.jpg" },
        { "/tmp/out.png", "/tmp/out.png" },
        { "/tmp/out.jpg", "/tmp/out.jpg" },
        { "out", (cwd / "out.jpg").string() },
        { "/tmp/dir.d/out", "/tmp/dir.d/out.jpg" },
    };
    // Only the last part of the path decides whether an extension is missing: the dot in dir.d
    // does not count, while .png is kept although the default is jpg.
    for (const auto& c : cases)
        EXPECT_EQ(dialog.CompleteName(c.typed), c.expected) << c.typed;
}

TEST_F(DialogAnswers, CancelLeavesTheNameAlone)
{
    TOpenDialog dialog(nullptr);
    dialog.FileName = "/before";
    // An empty optional stands for a cancel, a string for the chosen name.
    TFileDialog::SetAnswerer([](const TFileDialog&) { return std::nullopt; });
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, "/before");
    TFileDialog::SetAnswerer([](const TFileDialog&) { return std::string("/tmp/a"); });
    dialog.DefaultExt = "jpg";
    EXPECT_TRUE(dialog.Execute());
    // A chosen name goes through the same completion as a typed one.
    EXPECT_EQ(dialog.FileName, "/tmp/a.jpg");
}

TEST_F(DialogAnswers, FilterBecomesQtNameFilters)
{
    TOpenDialog dialog(nullptr);
    dialog.Filter = "JPEG File|*.jpg";
    EXPECT_EQ(dialog.QtNameFilters(), "JPEG File (*.jpg)");
    // Labels and patterns alternate between the bars; semicolons within a pattern become spaces,
    // and Qt wants two semicolons between filters.
    dialog.Filter = "Pictures|*.jpg;*.jpeg|All|*";
    EXPECT_EQ(dialog.QtNameFilters(), "Pictures (*.jpg *.jpeg);;All (*)");
}

TEST_F(DialogAnswers, RealSaveDialogTakesATypedNameWithoutAskingToReplace)
{
    QTemporaryDir dir;
    const QString existing = dir.filePath("exists");
    // The file on disk has the extension and the typed name does not, so the completed name is the
    // one that already exists.
    QFile(existing + ".jpg").open(QIODevice::WriteOnly);
    TSaveDialog dialog(nullptr);
    dialog.DefaultExt = "jpg";
    // Both start at the value the test rejects, so a callback that never ran makes it fail.
    bool sizeGrip = false, overwriteAsked = true;
    WhenModalOpens([&](QWidget* modal) {
        auto* fileDialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(fileDialog, nullptr);
        sizeGrip = fileDialog->isSizeGripEnabled();
        overwriteAsked = !fileDialog->testOption(QFileDialog::DontConfirmOverwrite);
        fileDialog->selectFile(existing);
        // QFileDialog makes accept protected; through the public QDialog one the virtual call
        // still reaches it.
        static_cast<QDialog*>(fileDialog)->accept(); // as the Save button does
    });
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, (existing + ".jpg").toStdString());
    EXPECT_TRUE(sizeGrip);
    EXPECT_FALSE(overwriteAsked);
}

TEST_F(DialogAnswers, RealOpenDialogCancels)
{
    TOpenDialog dialog(nullptr);
    dialog.Filter = "JPEG File|*.jpg";
    QStringList filters;
    WhenModalOpens([&](QWidget* modal) {
        auto* fileDialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(fileDialog, nullptr);
        // Read while the dialog is still open, since it need not outlive Execute.
        filters = fileDialog->nameFilters();
        fileDialog->reject();
    });
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(filters, QStringList { "JPEG File (*.jpg)" });
}

} // namespace
