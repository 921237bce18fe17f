#include "platform/Exceptions.h"
#include "platform/ReplacementFile.h"

#include <QDir>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

QStringList Entries(const QTemporaryDir& folder)
{
    return QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
}

void Replace(const std::string& path, ReplacementFile::Link link, const std::string& bytes)
{
    ReplacementFile file(path, link);
    ASSERT_TRUE(file.Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    file.Commit();
}

// The window and the command line write through a link at the name; the
// manager's page file replaces it, so that a link planted there cannot send
// the picture elsewhere.
TEST(ReplacementFile, ALinkAtTheNameIsFollowedOrReplacedAsAsked)
{
    const struct {
        const char* title;
        ReplacementFile::Link link;
        bool linkStays;
        const char* target;
    } cases[] = {
        { "followed", ReplacementFile::Link::Follow, true, "new" },
        { "replaced", ReplacementFile::Link::Replace, false, "keep me" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        QTemporaryDir folder;
        const std::string target = folder.filePath("target").toStdString();
        const std::string name = folder.filePath("name").toStdString();
        std::ofstream(target) << "keep me";
        ASSERT_EQ(::symlink("target", name.c_str()), 0);
        Replace(name, c.link, "new");
        struct stat st { };
        ASSERT_EQ(::lstat(name.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.linkStays);
        EXPECT_EQ(Slurp(name), "new");
        EXPECT_EQ(Slurp(target), c.target);
        EXPECT_EQ(Entries(folder), (QStringList { "name", "target" }));
    }
}

// Until it is committed the name keeps its old file, and a file given up
// leaves nothing behind; names that are no regular file are refused before
// anything is made.
TEST(ReplacementFile, TheNameKeepsItsFileUntilCommittedAndNothingIsLeftBehind)
{
    QTemporaryDir folder;
    const std::string name = folder.filePath("name").toStdString();
    std::ofstream(name) << "old";
    {
        ReplacementFile file(name);
        ASSERT_TRUE(file.Write(reinterpret_cast<const std::uint8_t*>("new"), 3));
        file.Finish();
        EXPECT_EQ(Slurp(name), "old");
        EXPECT_EQ(Entries(folder).size(), 2);
    }
    EXPECT_EQ(Slurp(name), "old");
    EXPECT_EQ(Entries(folder), QStringList { "name" });

    ASSERT_TRUE(QDir(folder.path()).mkdir("folder"));
    ASSERT_EQ(::mkfifo(folder.filePath("pipe").toStdString().c_str(), 0600), 0);
    for (const char* refused : { "folder", "pipe" }) {
        for (const auto link : { ReplacementFile::Link::Follow, ReplacementFile::Link::Replace }) {
            SCOPED_TRACE(refused);
            EXPECT_THROW(ReplacementFile(folder.filePath(refused).toStdString(), link), EFCreateError);
        }
    }
    EXPECT_EQ(Entries(folder), (QStringList { "folder", "name", "pipe" }));
}

} // namespace
