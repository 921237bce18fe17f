// What the worker makes of devices unlike SANE's test device: a word list of
// resolutions, a line-art mode of its own, a mode with no name of ours, an
// area given in pixels, black and white only where the device has it, a
// single source; and the order it sets a choice in.
#include "worker/SaneOptions.h"

#include <cstring>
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

// Each mode's kind, in the order offered.
std::vector<dsm::ColourKind> Kinds(const std::vector<dsm::ModeChoice>& modes)
{
    std::vector<dsm::ColourKind> kinds;
    for (const auto& m : modes)
        kinds.push_back(m.kind);
    return kinds;
}

TEST_F(DeviceOptions, OffersWhatTheDeviceHas)
{
    const dsm::DeviceOptions options = dsm::DescribeDevice(Api(), handle, "scanner:1");
    // Colour, grey, black and white, then what has no name of ours,
    // whatever order the device lists them in.
    EXPECT_EQ(Kinds(options.modes),
        (std::vector<dsm::ColourKind> { dsm::ColourKind::Colour, dsm::ColourKind::Grey,
            dsm::ColourKind::BlackWhite, dsm::ColourKind::Other }));
    EXPECT_EQ(options.modes[3].saneMode, "Halftone");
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
        std::vector<dsm::ColourKind> kinds;
    } cases[] = {
        { "depth 1", withOne,
            { dsm::ColourKind::Colour, dsm::ColourKind::Grey, dsm::ColourKind::BlackWhite } },
        { "no depth 1", withoutOne, { dsm::ColourKind::Colour, dsm::ColourKind::Grey } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        device.options[2].constraint.word_list = c.depths;
        const dsm::DeviceOptions options = dsm::DescribeDevice(Api(), handle, "scanner:1");
        EXPECT_EQ(Kinds(options.modes), c.kinds);
        for (const dsm::ModeChoice& m : options.modes) {
            if (m.kind == dsm::ColourKind::BlackWhite) {
                EXPECT_EQ(m, (dsm::ModeChoice { "Gray", 1, dsm::ColourKind::BlackWhite }));
            }
        }
    }
}
} // namespace
