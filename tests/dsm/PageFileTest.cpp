// A page written as a bitmap file: all of it or nothing under the name.
#include "Page.h"

#include <QDir>
#include <QTemporaryDir>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whatever ends the write, no temporary is left beside the name, and a file
// that was there keeps its permission bits.
TEST(PageFile, IsWhollyWrittenOrLeavesTheOldFileAndNoTemporary)
{
    QTemporaryDir folder;
    const std::string name = QDir(folder.path()).filePath("page.bmp").toStdString();
    const struct {
        const char* title;
        bool readable; // a spool that cannot be read fails after the header
        bool written;
    } cases[] = {
        { "a whole page", true, true },
        { "a spool that cannot be read", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::ofstream(name, std::ios::trunc) << "old";
        ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
        std::optional<dsm::SpoolFile> rows = dsm::SpoolFile::Create(folder.path().toStdString());
        ASSERT_TRUE(rows);
        if (!c.readable) {
            const std::string writeOnly = QDir(folder.path()).filePath("write-only").toStdString();
            rows = dsm::SpoolFile::Adopt(::open(writeOnly.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ::unlink(writeOnly.c_str());
        }
        const dsm::Page page { std::move(*rows), dsm::DibKind::Gray8, 4, 2, 100, 100 };

        EXPECT_EQ(dsm::WritePageAsBmp(page, name), c.written);
        EXPECT_EQ(Contents(name).size(), c.written ? 14u + 40 + 4 * 256 + 2 * 4 : 3u);
        struct stat st { };
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { "page.bmp" });
    }
}

} // namespace
