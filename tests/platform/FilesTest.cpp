/*
 * Checks the Windows-style file calls against real files in a temporary folder. Content is written
 * and read back with standard streams, so the calls are not tested against themselves. A handle
 * comes from OpenFile, serves GetFileSize and _lread, and ends with _lclose, after which every
 * call on it must fail.
 */
#include "platform/Files.h"

#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened also gives an empty string, so the caller first has to know that it
// exists.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Files, CreateEmptiesAndReadGivesTheBytesInChunks)
{
    QTemporaryDir folder;
    const std::string path = folder.filePath("work.bmp").toStdString();
    // The unnamed stream is flushed and closed at the end of this statement, before OpenFile sees
    // the file.
    std::ofstream(path) << "old content";

    OFSTRUCT of {};
    const HFILE created = OpenFile(path.c_str(), &of, OF_CREATE);
    ASSERT_NE(created, HFILE_ERROR);
    // The name field keeps at most 127 characters; longer paths are cut.
    EXPECT_EQ(std::string(of.szPathName), path.substr(0, 127));
    EXPECT_EQ(_lclose(created), 0);
    EXPECT_EQ(Slurp(path), "");

    std::string content(70000, 'x');
    content[0] = 'a';
    content[69999] = 'z';
    std::ofstream(path, std::ios::binary) << content;
    const HFILE file = OpenFile(path.c_str(), &of, OF_READ);
    ASSERT_NE(file, HFILE_ERROR);
    // Starts at 99 so that the zero below must have been written by the call.
    DWORD high = 99;
    EXPECT_EQ(GetFileSize(file, &high), 70000u);
    EXPECT_EQ(high, 0u);
    std::vector<char> buffer(70000);
    EXPECT_EQ(_lread(file, buffer.data(), 32768), 32768u);
    EXPECT_EQ(_lread(file, buffer.data() + 32768, 32768), 32768u);
    // Two full chunks cover 65,536 bytes, which leaves 4,464 for the third.
    EXPECT_EQ(_lread(file, buffer.data() + 65536, 32768), 70000u - 65536u) << "short at the end";
    // Reading at the end gives 0 rather than an error and leaves the buffer alone, so the
    // comparison after it still holds.
    EXPECT_EQ(_lread(file, buffer.data(), 10), 0u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), content);
    EXPECT_EQ(_lclose(file), 0);
}

TEST(Files, MissingFilesAndBadHandlesFail)
{
    OFSTRUCT of {};
    EXPECT_EQ(OpenFile("/nonexistent-folder/x.bmp", &of, OF_READ), HFILE_ERROR);
    EXPECT_NE(of.nErrCode, 0);
    EXPECT_EQ(OpenFile("/nonexistent-folder/x.bmp", &of, OF_CREATE), HFILE_ERROR);
    EXPECT_EQ(OpenFile("", &of, OF_READ), HFILE_ERROR);

    QTemporaryDir folder;
    const std::string path = folder.filePath("f").toStdString();
    const HFILE closed = OpenFile(path.c_str(), &of, OF_CREATE);
    ASSERT_EQ(_lclose(closed), 0);
    char byte = 0;
    // 0, 1 and 2 are the process's own standard streams: open descriptors, yet not from OpenFile,
    // so they must be refused. Nothing is opened after the close above, so the closed number has
    // not been given out again.
    for (const HFILE bad : { HFILE { 0 }, HFILE { 1 }, HFILE { 2 }, closed }) {
        EXPECT_EQ(_lread(bad, &byte, 1), static_cast<UINT>(HFILE_ERROR)) << bad;
        EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE) << bad;
        EXPECT_EQ(_lclose(bad), HFILE_ERROR) << bad;
    }
}

} // namespace
