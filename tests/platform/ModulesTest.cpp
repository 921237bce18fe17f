/*
 * Checks loading shared libraries under Windows names: the name becomes a file name, which is
 * sought in the folder given to SetDllDirectory, then beside the executable, then on the system's
 * library path. The handle then serves to look up entries until it is released. Copies of a small
 * probe library return different numbers, 2 from PROBE_DIR and 1 beside the executable, so a test
 * can tell which one it got. The folder setting outlasts a load, so the fixture clears it after
 * each test.
 */
#include "platform/Modules.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using ProbeFunction = int (*)();

int Probe(HMODULE module)
{
    const auto probe = reinterpret_cast<ProbeFunction>(GetProcAddress(module, "ProbeValue"));
    // A missing entry gives -1, which neither probe copy returns.
    return probe ? probe() : -1;
}

class Modules : public ::testing::Test {
protected:
    void TearDown() override { SetDllDirectory(nullptr); }
};

TEST_F(Modules, WindowsNamesBecomeLowerCaseSharedObjectNames)
{
    const struct {
        const char* name;
        const char* file;
    } rows[] = {
        { "TWAIN_32.DLL", "libtwain_32.so" },
        { "twain_32.dll", "libtwain_32.so" },
        { "Module_Probe", "libmodule_probe.so" },
        { "JPEG.Dll", "libjpeg.so" },
        { "libz.so.1", "libz.so.1" },
        { "libQt6Core.so", "libQt6Core.so" },
    };
    // Names that already contain ".so" keep their case and gain no prefix; the others lose any
    // ".dll", become lower case and get "lib" and ".so".
    for (const auto& row : rows)
        EXPECT_EQ(ModuleFileName(row.name), row.file) << row.name;
}

TEST_F(Modules, TheGivenFolderComesBeforeTheExecutablesFolder)
{
    SetDllDirectory(PROBE_DIR);
    const HMODULE fromFolder = LoadLibrary("MODULE_PROBE.DLL");
    ASSERT_NE(fromFolder, 0u);
    EXPECT_EQ(Probe(fromFolder), 2);
    EXPECT_TRUE(FreeLibrary(fromFolder));

    SetDllDirectory(nullptr);
    const HMODULE beside = LoadLibrary("MODULE_PROBE.DLL");
    ASSERT_NE(beside, 0u);
    EXPECT_EQ(Probe(beside), 1);
    EXPECT_TRUE(FreeLibrary(beside));

    // A folder without it: the search goes on beside the executable.
    QTemporaryDir empty;
    SetDllDirectory(empty.path().toUtf8().constData());
    const HMODULE fallback = LoadLibrary("MODULE_PROBE.DLL");
    EXPECT_EQ(Probe(fallback), 1);
    FreeLibrary(fallback);
}

TEST_F(Modules, TheSystemsLibraryPathComesLast)
{
    // Becomes libjpeg.so, so this test needs that file on the system's library path.
    const HMODULE jpeg = LoadLibrary("JPEG.DLL");
    ASSERT_NE(jpeg, 0u);
    EXPECT_NE(GetProcAddress(jpeg, "jpeg_std_error"), nullptr);
    EXPECT_TRUE(FreeLibrary(jpeg));
}

TEST_F(Modules, AFileThatIsFoundButDoesNotLoadEndsTheSearch)
{
    QTemporaryDir folder;
    QFile broken(folder.filePath("libmodule_probe.so"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a library");
    broken.close();
    SetDllDirectory(folder.path().toUtf8().constData());
    // A good copy lies beside the executable, so 0 shows that the search stopped at the broken
    // file.
    EXPECT_EQ(LoadLibrary("MODULE_PROBE.DLL"), 0u);
}

TEST_F(Modules, LoadingTwiceGivesOneHandleThatNeedsTwoReleases)
{
    SetDllDirectory(PROBE_DIR);
    const HMODULE first = LoadLibrary("MODULE_PROBE.DLL");
    // The different case leads to the same file name, hence the same handle with a second
    // reference. One release leaves the entry callable; after the second the handle is dead.
    const HMODULE second = LoadLibrary("module_probe.dll");
    ASSERT_NE(first, 0u);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(Probe(first), 2);
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetProcAddress(first, "ProbeValue"), nullptr);
    EXPECT_FALSE(FreeLibrary(first));
}

TEST_F(Modules, BadNamesAndHandlesFailSafely)
{
    EXPECT_EQ(LoadLibrary("NO_SUCH_LIBRARY.DLL"), 0u);
    EXPECT_EQ(LoadLibrary(""), 0u);
    EXPECT_EQ(LoadLibrary(nullptr), 0u);
    EXPECT_EQ(LoadLibrary("/no/such/folder/libx.so"), 0u);
    EXPECT_EQ(GetProcAddress(0, "ProbeValue"), nullptr);
    EXPECT_EQ(GetProcAddress(12345, "ProbeValue"), nullptr);
    EXPECT_FALSE(FreeLibrary(0));
    EXPECT_FALSE(FreeLibrary(12345));

    SetDllDirectory(PROBE_DIR);
    const HMODULE module = LoadLibrary("MODULE_PROBE.DLL");
    EXPECT_EQ(GetProcAddress(module, "NoSuchEntry"), nullptr);
    EXPECT_EQ(GetProcAddress(module, nullptr), nullptr);
    FreeLibrary(module);
}

TEST_F(Modules, APathIsLoadedAsItStands)
{
    // No folder is set here, so a search by name would find the copy that returns 1; getting 2
    // shows the path itself was used.
    const HMODULE module = LoadLibrary(PROBE_DIR "/libmodule_probe.so");
    ASSERT_NE(module, 0u);
    EXPECT_EQ(Probe(module), 2);
    FreeLibrary(module);
}

} // namespace
