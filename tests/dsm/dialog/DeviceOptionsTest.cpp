// What the dialog offers for devices unlike SANE's test device: a word list
// of resolutions, a line-art mode of its own, a mode with no Chinese name,
// an area given in pixels, black and white only where the device has it, a
// single source; and what it remembers of the last scan.
#include "TwainSession.h"

#include "support/FakeSane.h"

#include "dsm/Labels.h"
#include "dsm/Manager.h"
#include "dsm/SourceDialog.h"
#include "dsm/SourceSettings.h"
#include "scanworker/ThreadLauncher.h"
#include "worker/SaneOptions.h"

#include "platform/WinApi.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One device whose options the test sets up, behind a SANE table.
struct OptionDevice {
    std::vector<SANE_Option_Descriptor> options;
    std::vector<std::string> strings; // current value of string options, by index
    std::vector<SANE_Word> words; // current value of number options, by index
    std::vector<std::string> setLog;
};
OptionDevice* current = nullptr;

const SANE_Option_Descriptor* Descriptor(SANE_Handle, SANE_Int option)
{
    if (option < 0 || option >= static_cast<SANE_Int>(current->options.size()))
        return nullptr;
    return &current->options[static_cast<std::size_t>(option)];
}

SANE_Status Control(SANE_Handle, SANE_Int option, SANE_Action action, void* value, SANE_Int*)
{
    const auto i = static_cast<std::size_t>(option);
    const SANE_Option_Descriptor& d = current->options.at(i);
    if (action == SANE_ACTION_GET_VALUE) {
        if (d.type == SANE_TYPE_STRING)
            std::strcpy(static_cast<char*>(value), current->strings.at(i).c_str());
        else
            *static_cast<SANE_Word*>(value) = current->words.at(i);
        return SANE_STATUS_GOOD;
    }
    if (d.type == SANE_TYPE_STRING) {
        current->strings.at(i) = static_cast<const char*>(value);
        current->setLog.push_back(std::string(d.name) + "=" + current->strings[i]);
    } else {
        current->words.at(i) = *static_cast<const SANE_Word*>(value);
        current->setLog.push_back(std::string(d.name) + "=" + std::to_string(current->words[i]));
    }
    return SANE_STATUS_GOOD;
}

SANE_String_Const Status(SANE_Status)
{
    return "status";
}

const dsm::SaneApi& Api()
{
    static const dsm::SaneApi api { nullptr, nullptr, nullptr, nullptr, nullptr, Descriptor, Control, nullptr,
        nullptr, nullptr, nullptr, Status };
    return api;
}

constexpr SANE_Int kSettable = SANE_CAP_SOFT_DETECT | SANE_CAP_SOFT_SELECT;
SANE_String_Const kModes[] = { "Lineart", "Halftone", "Gray", "Color", nullptr };
SANE_String_Const kSources[] = { "Flatbed", nullptr };
SANE_Word kResolutions[] = { 3, 600, 150, 300 };
SANE_Range kPixels { 0, 5000, 1 };

SANE_Option_Descriptor Option(const char* name, SANE_Value_Type type, SANE_Unit unit, SANE_Int size)
{
    SANE_Option_Descriptor d {};
    d.name = name;
    d.title = name;
    d.desc = "";
    d.type = type;
    d.unit = unit;
    d.size = size;
    d.cap = kSettable;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    return d;
}

class DeviceOptions : public ::testing::Test {
protected:
    DeviceOptions()
    {
        current = &device;
        Add(Option(SANE_NAME_NUM_OPTIONS, SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word)), "", 0);
        auto mode = Option(SANE_NAME_SCAN_MODE, SANE_TYPE_STRING, SANE_UNIT_NONE, 32);
        mode.constraint_type = SANE_CONSTRAINT_STRING_LIST;
        mode.constraint.string_list = kModes;
        Add(mode, "Color", 0);
        // A depth of 1 as well: not offered as black and white, the device
        // has line art of its own.
        static SANE_Word depths[] = { 2, 1, 8 };
        auto depth = Option(SANE_NAME_BIT_DEPTH, SANE_TYPE_INT, SANE_UNIT_BIT, sizeof(SANE_Word));
        depth.constraint_type = SANE_CONSTRAINT_WORD_LIST;
        depth.constraint.word_list = depths;
        Add(depth, "", 8);
        auto resolution = Option(SANE_NAME_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word));
        resolution.constraint_type = SANE_CONSTRAINT_WORD_LIST;
        resolution.constraint.word_list = kResolutions;
        Add(resolution, "", 300);
        auto source = Option(SANE_NAME_SCAN_SOURCE, SANE_TYPE_STRING, SANE_UNIT_NONE, 16);
        source.constraint_type = SANE_CONSTRAINT_STRING_LIST;
        source.constraint.string_list = kSources;
        Add(source, "Flatbed", 0);
        for (const char* corner :
            { SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y }) {
            auto o = Option(corner, SANE_TYPE_INT, SANE_UNIT_PIXEL, sizeof(SANE_Word));
            o.constraint_type = SANE_CONSTRAINT_RANGE;
            o.constraint.range = &kPixels;
            Add(o, "", 0);
        }
    }
    ~DeviceOptions() override { current = nullptr; }

    void Add(const SANE_Option_Descriptor& d, const std::string& text, SANE_Word word)
    {
        device.options.push_back(d);
        device.strings.push_back(text);
        device.words.push_back(word);
    }

    OptionDevice device;
    SANE_Handle handle = reinterpret_cast<SANE_Handle>(&device);
};

std::vector<std::string> Labels(const std::vector<dsm::ModeChoice>& modes)
{
    std::vector<std::string> labels;
    for (const auto& m : modes)
        labels.push_back(dsm::ModeLabel(m));
    return labels;
}

TEST_F(DeviceOptions, OffersWhatTheDeviceHas)
{
    const dsm::DeviceOptions options = dsm::DescribeDevice(Api(), handle, "scanner:1");
    // Colour, grey, black and white, then what has no name of ours,
    // whatever order the device lists them in.
    EXPECT_EQ(Labels(options.modes), (std::vector<std::string> { "彩色", "灰度", "黑白", "Halftone" }));
    EXPECT_EQ(options.currentMode, 0);
    // Line art as the device has it, at its own depth; grey and colour at 8.
    EXPECT_EQ(options.modes[0].depth, 8);
    EXPECT_EQ(options.modes[1].depth, 8);
    EXPECT_EQ(options.modes[2].depth, 0);
    EXPECT_EQ(options.modes[3].depth, 0);
    // Its own list, in order.
    EXPECT_EQ(options.resolutions, (std::vector<int> { 150, 300, 600 }));
    EXPECT_EQ(options.currentResolution, 300);
    EXPECT_EQ(options.sources, (std::vector<std::string> { "Flatbed" }));
    // An area in pixels says nothing about paper sizes.
    EXPECT_EQ(options.areaWidth, 0);
    EXPECT_EQ(options.pageSizes, (std::vector<dsm::PageSize> { dsm::PageSize::WholeArea }));
}

TEST_F(DeviceOptions, SetsTheChoiceSourceFirstAndTheWholeAreaLast)
{
    dsm::ScanChoice choice;
    choice.device = "scanner:1";
    choice.mode = { "Gray", 8, dsm::ColourKind::Grey };
    choice.resolution = 150;
    choice.source = "Flatbed";
    EXPECT_EQ(dsm::ApplyChoice(Api(), handle, choice), std::nullopt);
    EXPECT_EQ(device.setLog,
        (std::vector<std::string> { "source=Flatbed", "mode=Gray", "depth=8", "resolution=150", "tl-x=0",
            "br-x=5000", "tl-y=0", "br-y=5000" }));
}

// A4 and Letter are offered where the area holds them, also an area that
// ends a fraction of a millimetre short of the paper, as devices often give
// it; a millimetre short is too small.
TEST_F(DeviceOptions, PaperSizesWhereTheAreaHoldsThem)
{
    using dsm::PageSize;
    const struct {
        double width;
        double height;
        std::vector<PageSize> sizes;
    } cases[] = {
        { 215.9, 297.0, { PageSize::A4, PageSize::Letter, PageSize::WholeArea } },
        { 215.5, 296.5, { PageSize::A4, PageSize::Letter, PageSize::WholeArea } },
        { 215.9, 279.0, { PageSize::Letter, PageSize::WholeArea } },
        { 214.5, 297.0, { PageSize::A4, PageSize::WholeArea } },
        { 209.5, 296.5, { PageSize::A4, PageSize::WholeArea } },
        { 208.5, 297.0, { PageSize::WholeArea } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // The corners in millimetres, each axis from 0 to its length.
        const SANE_Range across { 0, SANE_FIX(c.width), 0 };
        const SANE_Range down { 0, SANE_FIX(c.height), 0 };
        for (std::size_t i = 5; i <= 8; ++i) {
            SANE_Option_Descriptor& corner = device.options.at(i);
            const std::string name = corner.name;
            corner.type = SANE_TYPE_FIXED;
            corner.unit = SANE_UNIT_MM;
            corner.constraint.range = name == SANE_NAME_SCAN_TL_X || name == SANE_NAME_SCAN_BR_X ? &across : &down;
        }
        const dsm::DeviceOptions options = dsm::DescribeDevice(Api(), handle, "scanner:1");
        EXPECT_NEAR(options.areaWidth, c.width, 0.01);
        EXPECT_NEAR(options.areaHeight, c.height, 0.01);
        EXPECT_EQ(options.pageSizes, c.sizes);
    }
}

// Without line art of its own, black and white is grey at depth 1, and only
// where the device has depth 1: offered without it, choosing it would fail.
TEST_F(DeviceOptions, BlackAndWhiteOnlyWhereTheDeviceHasDepthOne)
{
    static SANE_String_Const greyAndColour[] = { "Gray", "Color", nullptr };
    static SANE_Word withOne[] = { 2, 1, 8 };
    static SANE_Word withoutOne[] = { 2, 8, 16 };
    device.options[1].constraint.string_list = greyAndColour;
    const struct {
        const char* title;
        SANE_Word* depths;
        std::vector<std::string> labels;
    } cases[] = {
        { "depth 1", withOne, { "彩色", "灰度", "黑白" } },
        { "no depth 1", withoutOne, { "彩色", "灰度" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        device.options[2].constraint.word_list = c.depths;
        const dsm::DeviceOptions options = dsm::DescribeDevice(Api(), handle, "scanner:1");
        EXPECT_EQ(Labels(options.modes), c.labels);
        for (const dsm::ModeChoice& m : options.modes) {
            if (m.kind == dsm::ColourKind::BlackWhite) {
                EXPECT_EQ(m, (dsm::ModeChoice { "Gray", 1, dsm::ColourKind::BlackWhite }));
            }
        }
    }
}

// The last scan's settings come back as they were saved, each page size
// among them.
TEST(RememberedChoice, ComesBackAsItWasSaved)
{
    QTemporaryDir settingsFolder;
    // Never the user's own settings file.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
    for (const dsm::PageSize size : { dsm::PageSize::Letter, dsm::PageSize::A4, dsm::PageSize::WholeArea }) {
        SCOPED_TRACE(dsm::PageSizeLabel(size));
        dsm::ScanChoice choice;
        choice.device = "scanner:1";
        choice.mode = { "Gray", 1, dsm::ColourKind::BlackWhite };
        choice.resolution = 150;
        choice.source = "ADF";
        choice.pageSize = size;
        dsm::SaveScanChoice(choice);
        const std::optional<dsm::ScanChoice> loaded = dsm::LoadScanChoice();
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->pageSize, size);
        EXPECT_EQ(loaded->device, "scanner:1");
        EXPECT_EQ(loaded->mode, choice.mode);
        EXPECT_EQ(loaded->resolution, 150);
        EXPECT_EQ(loaded->source, "ADF");
    }
}

// A pipe where the settings file belongs is neither read nor replaced:
// reading it would wait for a writer that never comes, with the dialog's
// window held meanwhile.
TEST(RememberedChoice, APipeInTheFilesPlaceIsLeftAlone)
{
    QTemporaryDir settingsFolder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
    const QByteArray oldHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", settingsFolder.path().toUtf8());
    const std::string path = settingsFolder.filePath("picmerge/scanner.conf").toStdString();
    ASSERT_EQ(mkdir(settingsFolder.filePath("picmerge").toUtf8().constData(), 0700), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A reader held by the pipe is let go (end of file) once the bound has
    // passed, so that a failure ends the test instead of hanging it.
    const auto bounded = [&path](const char* what, std::function<void()> call) {
        std::future<void> done = std::async(std::launch::async, std::move(call));
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << what << " still waits on the pipe after 10 s";
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
        }
        done.wait();
    };
    bounded("LoadScanChoice", [] { EXPECT_FALSE(dsm::LoadScanChoice().has_value()); });
    dsm::ScanChoice choice;
    choice.device = "scanner:1";
    bounded("SaveScanChoice", [&choice] { dsm::SaveScanChoice(choice); });
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (oldHome.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldHome);
}

// The source's dialog over the tests' own device, in a process of the
// test's own (no worker process).
class FakeDeviceDialog : public ::testing::Test {
protected:
    FakeDeviceDialog()
    {
        ResetFakeDevice();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        owner.resize(640, 480);
        owner.show();
        session.window = CreateWindowHandle(&owner, MakeWindowProc([](HWND, UINT, WPARAM, LPARAM) {
            return LRESULT(0);
        }));
    }
    ~FakeDeviceDialog() override
    {
        session.CloseAll();
        DestroyWindowHandle(session.window);
    }

    // Opens the source with its dialog and waits until 扫描 can be pressed.
    ::testing::AssertionResult OpenReady()
    {
        if (session.OpenDSM() != TWRC_SUCCESS || session.OpenDS() != TWRC_SUCCESS
            || session.Enable(true) != TWRC_SUCCESS)
            return ::testing::AssertionFailure() << "the source did not open with its dialog";
        dialog = manager.SourceOf(session.app.Id)->Dialog();
        if (!dialog)
            return ::testing::AssertionFailure() << "no dialog";
        auto* scan = dialog->findChild<QPushButton*>("scanButton");
        if (!scan || !QTest::qWaitFor([scan] { return scan->isEnabled(); }, 10000))
            return ::testing::AssertionFailure() << "waited 10 s for 扫描 to be ready";
        return ::testing::AssertionSuccess();
    }

    // The row's label, found by its text.
    QLabel* SourceLabel() const
    {
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text() == "纸张来源：")
                return label;
        }
        return nullptr;
    }

    QTemporaryDir spool;
    QTemporaryDir settingsFolder;
    dsm::Manager manager { dsm::ThreadLauncher(FakeSane(), spool.path().toStdString()) };
    TwainSession session { std::bind(&dsm::Manager::Entry, &manager, std::placeholders::_1,
        std::placeholders::_2, std::placeholders::_3, std::placeholders::_4, std::placeholders::_5,
        std::placeholders::_6) };
    QWidget owner;
    dsm::SourceDialog* dialog = nullptr;
};

// 纸张来源 offers a choice only when there is one: with one source its row
// stays (nothing in the dialog moves) but cannot be changed.
TEST_F(FakeDeviceDialog, TheSourceRowOnlyWithMoreThanOneSource)
{
    for (const bool flatbedOnly : { true, false }) {
        SCOPED_TRACE(flatbedOnly ? "flatbed only" : "flatbed and feeder");
        TheFakeDevice().flatbedOnly = flatbedOnly;
        ASSERT_TRUE(OpenReady());
        auto* combo = dialog->findChild<QComboBox*>("sourceCombo");
        ASSERT_NE(combo, nullptr);
        ASSERT_NE(SourceLabel(), nullptr);
        EXPECT_EQ(combo->isEnabled(), !flatbedOnly);
        EXPECT_EQ(combo->count(), flatbedOnly ? 1 : 2);
        ASSERT_EQ(session.CloseAll(), TWRC_SUCCESS);
        dialog = nullptr;
    }
}

TEST(SourceLabels, NameFeedersAndFlatbedsInChinese)
{
    EXPECT_EQ(dsm::SourceLabel("Flatbed"), "平板");
    EXPECT_EQ(dsm::SourceLabel("Automatic Document Feeder"), "自动进纸器");
    EXPECT_EQ(dsm::SourceLabel("ADF Duplex"), "自动进纸器");
    EXPECT_EQ(dsm::SourceLabel("Transparency Adapter"), "Transparency Adapter");
}

} // namespace
