// A page written as a bitmap file: all of it or nothing under the name. A
// page made into a DIB in bulk: every spooled row in its bottom-up place.
#include "dsm/PageDib.h"

#include "platform/GlobalMemory.h"
#include "platform/TestSeams.h"
#include "platform/WinBitmap.h"

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// Rows of every kind and of odd widths, more of them than one read takes,
// and a spool that ends early: the DIB holds each spooled row, bottom row
// first, where the header and colour table end, and zeros for rows the spool
// lacks. The expected block is laid out here from the bytes written.
TEST(PageDib, HoldsEverySpooledRowInItsBottomUpPlace)
{
    QTemporaryDir folder;
    const struct {
        const char* title;
        dsm::DibKind kind;
        int width;
        int height;
        int spooled; // rows written to the spool
        std::size_t colours;
        int bits;
    } cases[] = {
        { "line art 33 wide", dsm::DibKind::Bw1, 33, 7, 7, 2, 1 },
        { "grey 1 wide, more rows than one read takes", dsm::DibKind::Gray8, 1, 2500, 2500, 256, 8 },
        { "grey 5 wide", dsm::DibKind::Gray8, 5, 9, 9, 256, 8 },
        { "colour 3 wide", dsm::DibKind::Rgb24, 3, 4, 4, 0, 24 },
        { "colour 2363 wide", dsm::DibKind::Rgb24, 2363, 40, 40, 0, 24 },
        { "colour 7 wide, spool three rows short", dsm::DibKind::Rgb24, 7, 6, 3, 0, 24 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::optional<dsm::SpoolFile> rows = dsm::SpoolFile::Create(folder.path().toStdString());
        ASSERT_TRUE(rows);
        const std::size_t stride = (static_cast<std::size_t>(c.width) * c.bits + 31) / 32 * 4;
        std::vector<std::vector<std::uint8_t>> written;
        for (int y = 0; y < c.spooled; ++y) {
            std::vector<std::uint8_t> row(stride);
            for (std::size_t i = 0; i < stride; ++i)
                row[i] = static_cast<std::uint8_t>(y * 37 + i * 11 + 1);
            ASSERT_TRUE(rows->Write(y * stride, row.data(), row.size()));
            written.push_back(row);
        }
        const dsm::Page page { std::move(*rows), c.kind, c.width, c.height, 300, 300 };

        const std::size_t rowsAt = 40 + 4 * c.colours;
        std::vector<std::uint8_t> expected(rowsAt + stride * c.height, 0);
        for (int y = 0; y < c.spooled; ++y)
            std::copy(written[y].begin(), written[y].end(),
                expected.begin() + rowsAt + (c.height - 1 - y) * stride);

        OwnedBlock dib = OwnedBlock::Adopt(dsm::PageToDib(page));
        ASSERT_TRUE(dib);
        LockedBlock locked(dib.Get());
        ASSERT_TRUE(locked);
        ASSERT_EQ(locked.Size(), expected.size());
        const std::uint8_t* bytes = locked.Bytes();
        BITMAPINFOHEADER header {};
        std::memcpy(&header, bytes, sizeof header);
        EXPECT_EQ(header.biWidth, c.width);
        EXPECT_EQ(header.biHeight, c.height);
        EXPECT_EQ(header.biBitCount, c.bits);
        EXPECT_EQ(header.biClrUsed, c.colours);
        EXPECT_TRUE(std::equal(expected.begin() + rowsAt, expected.end(), bytes + rowsAt)) << "rows differ";
    }
}

// What the kernel's table of this process's mappings names the mapping at
// `address` by; empty when nothing there is mapped from a file.
std::string MappedFrom(const void* address)
{
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        fields >> std::hex >> start >> dash >> end;
        if (at < start || at >= end)
            continue;
        std::string permissions, offset, device, inode, path;
        fields >> permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        return path;
    }
    return "";
}

// A page's block is made in a memory file of its own, mapped, whatever
// becomes of the spool after: changing or shortening it changes nothing in
// the block. With no descriptor to spare, the page is still made, in plain
// memory; beyond the memory allowed it is not made. The expected rows are
// the bytes written to the spool, each in its bottom-up place.
TEST(PageDib, IsTheProcesssOwnInAMemoryFileOrElsePlainMemory)
{
    QTemporaryDir folder;
    const int width = 1001, height = 700;
    const std::size_t stride = (width * 3 + 3) / 4 * 4;
    const std::size_t total = 40 + stride * height;
    const auto byte
        = [](std::size_t y, std::size_t i) { return static_cast<std::uint8_t>(y * 13 + i * 7 + 3); };
    const struct {
        const char* title;
        bool spareDescriptor;
        std::size_t ceiling; // 0: none
        bool made;
        const char* mappedFrom; // where the block's memory comes from
    } cases[] = {
        { "a memory file", true, 0, true, "/memfd:picmerge-page (deleted)" },
        { "no descriptor to spare", false, 0, true, "" },
        { "more than the memory allowed", true, total - 1, false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::optional<dsm::SpoolFile> rows = dsm::SpoolFile::Create(folder.path().toStdString());
        ASSERT_TRUE(rows);
        std::vector<std::uint8_t> row(stride);
        for (int y = 0; y < height; ++y) {
            for (std::size_t i = 0; i < stride; ++i)
                row[i] = byte(y, i);
            ASSERT_TRUE(rows->Write(y * stride, row.data(), row.size()));
        }
        const int spool = rows->Descriptor();
        const dsm::Page page { std::move(*rows), dsm::DibKind::Rgb24, width, height, 300, 300 };
        const std::size_t blocks = GlobalBlockCount();

        rlimit before {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
        if (!c.spareDescriptor) {
            // The lowest free number is the next descriptor: none below the limit.
            const int next = dup(0);
            ASSERT_GE(next, 0);
            close(next);
            rlimit none = before;
            none.rlim_cur = static_cast<rlim_t>(next);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        }
        pixelmemory::SetCeiling(c.ceiling);
        OwnedBlock dib = OwnedBlock::Adopt(dsm::PageToDib(page));
        pixelmemory::SetCeiling(0);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
        ASSERT_EQ(static_cast<bool>(dib), c.made);
        if (!c.made) {
            EXPECT_EQ(GlobalBlockCount(), blocks);
            continue;
        }

        // What a worker could still do to its file.
        ASSERT_EQ(ftruncate(spool, 0), 0);
        ASSERT_EQ(pwrite(spool, "changed", 7, 0), 7);
        LockedBlock locked(dib.Get());
        ASSERT_TRUE(locked);
        ASSERT_EQ(locked.Size(), total);
        EXPECT_EQ(MappedFrom(locked.Bytes()), c.mappedFrom);
        BITMAPINFOHEADER header {};
        std::memcpy(&header, locked.Bytes(), sizeof header);
        EXPECT_EQ(header.biWidth, width);
        EXPECT_EQ(header.biHeight, height);
        std::size_t differing = 0;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* stored = locked.Bytes() + 40 + (height - 1 - y) * stride;
            for (std::size_t i = 0; i < stride; ++i)
                differing += stored[i] != byte(y, i);
        }
        EXPECT_EQ(differing, 0u);
    }
}

} // namespace
