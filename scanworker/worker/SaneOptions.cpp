/*
 * Describes a SANE device's options as lists to choose from, and writes a choice back to the
 * device. OpenDevice supplies the handle that DescribeDevice reads from and ApplyChoice sets.
 * Options are found by their standard names, and their values pass through small helpers that give
 * nothing for an option that is inactive or of the wrong type. Functions that return an optional
 * string return an error message, and nullopt means success.
 */
#include "worker/SaneOptions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <set>

namespace dsm {

namespace {
std::string Lower(std::string text)
{
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char may have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::vector<std::string> StringList(const SaneOption& o)
{
    std::vector<std::string> values;
    if (o.Active() && o.d->type == SANE_TYPE_STRING && o.d->constraint_type == SANE_CONSTRAINT_STRING_LIST
        && o.d->constraint.string_list) {
        // The array ends with a null pointer. The strings are copied, as the device may change its
        // descriptors later.
        for (const SANE_String_Const* v = o.d->constraint.string_list; *v; ++v)
            values.emplace_back(*v);
    }
    return values;
}

std::vector<double> WordList(const SaneOption& o)
{
    std::vector<double> values;
    if (o.Active() && o.Numeric() && o.d->constraint_type == SANE_CONSTRAINT_WORD_LIST
        && o.d->constraint.word_list) {
        // The first word is the count: {3, 75, 150, 300} gives 75, 150 and 300. It is kept within
        // 0 to 4096 before it serves as the loop's bound.
        const SANE_Word count = std::clamp<SANE_Word>(o.d->constraint.word_list[0], 0, 4096);
        for (SANE_Word i = 1; i <= count; ++i)
            values.push_back(o.ToDouble(o.d->constraint.word_list[i]));
    }
    return values;
}

std::optional<std::string> GetString(const SaneApi& api, SANE_Handle handle, const SaneOption& o)
{
    if (!o.Active() || o.d->type != SANE_TYPE_STRING || o.d->size <= 0)
        return std::nullopt;
    // One byte more than the option's size, so the text ends even when the device fills every
    // byte.
    std::vector<char> buffer(static_cast<std::size_t>(o.d->size) + 1, '\0');
    if (api.control_option(handle, o.index, SANE_ACTION_GET_VALUE, buffer.data(), nullptr)
        != SANE_STATUS_GOOD)
        return std::nullopt;
    return std::string(buffer.data());
}

std::optional<double> GetNumber(const SaneApi& api, SANE_Handle handle, const SaneOption& o)
{
    if (!o.Active() || !o.Numeric())
        return std::nullopt;
    // Sized for an option that holds an array, of which just the first number is returned.
    std::vector<SANE_Word> value(static_cast<std::size_t>(o.d->size) / sizeof(SANE_Word) + 1, 0);
    if (api.control_option(handle, o.index, SANE_ACTION_GET_VALUE, value.data(), nullptr) != SANE_STATUS_GOOD)
        return std::nullopt;
    return o.ToDouble(value[0]);
}

SANE_Status SetNumber(const SaneApi& api, SANE_Handle handle, const SaneOption& o, double value)
{
    // Every word gets the value, so an array option is set evenly. Callers test Settable and
    // Numeric first.
    std::vector<SANE_Word> words(
        static_cast<std::size_t>(o.d->size) / sizeof(SANE_Word) + 1, o.FromDouble(value));
    return api.control_option(handle, o.index, SANE_ACTION_SET_VALUE, words.data(), nullptr);
}

// Compares the whole name without regard to case, so "Gray" is grey but "Gray 16" is Other.
ColourKind Classify(const std::string& mode)
{
    const std::string m = Lower(mode);
    if (m == SANE_VALUE_SCAN_MODE_COLOR || m == "color" || m == "colour" || m == "24bit color")
        return ColourKind::Colour;
    if (m == "gray" || m == "grey" || m == "greyscale" || m == "grayscale")
        return ColourKind::Grey;
    if (m == "lineart" || m == "binary" || m == "black & white" || m == "black and white")
        return ColourKind::BlackWhite;
    return ColourKind::Other;
}

// The range of a numeric option, when it has one.
std::optional<std::pair<double, double>> Range(const SaneOption& o)
{
    if (!o.Numeric() || o.d->constraint_type != SANE_CONSTRAINT_RANGE || !o.d->constraint.range)
        return std::nullopt;
    return std::make_pair(o.ToDouble(o.d->constraint.range->min), o.ToDouble(o.d->constraint.range->max));
}

// A side of the scan area in millimetres, from its corner options.
double Side(const SaneOption& low, const SaneOption& high)
{
    const auto lowRange = Range(low);
    const auto highRange = Range(high);
    if (!lowRange || !highRange || low.d->unit != SANE_UNIT_MM || high.d->unit != SANE_UNIT_MM)
        return 0;
    // The widest span the corners allow: a low corner from 0 and a high corner up to 215.9 give
    // 215.9. The 0 returned above means unknown, and no fixed page size fits in that.
    return std::max(0.0, highRange->second - lowRange->first);
}

std::optional<std::string> Refused(const SaneApi& api, const char* what, SANE_Status status)
{
    return "无法设置" + std::string(what) + "：" + DescribeStatus(api, status);
}
} // namespace

SaneOption FindOption(const SaneApi& api, SANE_Handle handle, const char* name)
{
    // Starts at 1 because option 0 holds the number of options. A null descriptor marks the end.
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor* d = api.get_option_descriptor(handle, i);
        if (!d)
            return {};
        if (d->name && std::strcmp(d->name, name) == 0)
            return { i, d };
    }
}

SANE_Status SetString(const SaneApi& api, SANE_Handle handle, const SaneOption& o, const std::string& value)
{
    std::vector<char> buffer(static_cast<std::size_t>(std::max<SANE_Int>(o.d->size, 1)) + 1, '\0');
    // Keeps a terminator within the option's own size: for size 8 the buffer has 9 bytes and at
    // most 7 characters are copied.
    std::strncpy(buffer.data(), value.c_str(), buffer.size() - 2);
    return api.control_option(handle, o.index, SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
}

std::vector<DeviceEntry> ListDevices(const SaneApi& api, std::string& error)
{
    std::vector<DeviceEntry> devices;
    const SANE_Device** list = nullptr;
    // SANE_FALSE asks for network devices as well as local ones. `error` is written only on
    // failure.
    const SANE_Status status = api.get_devices(&list, SANE_FALSE);
    if (status != SANE_STATUS_GOOD) {
        error = DescribeStatus(api, status);
        return devices;
    }
    for (const SANE_Device** d = list; d && *d; ++d) {
        // Without a name a device can't be opened.
        if (!(*d)->name || !*(*d)->name)
            continue;
        std::string label;
        for (const char* part : { (*d)->vendor, (*d)->model }) {
            if (part && *part && std::strcmp(part, "Noname") != 0)
                label += (label.empty() ? "" : " ") + std::string(part);
        }
        // Vendor "V", model "M" and name "n:1" give "V M (n:1)"; with neither vendor nor model the
        // name stands alone.
        label = label.empty() ? (*d)->name : label + " (" + (*d)->name + ")";
        devices.push_back({ (*d)->name, label });
    }
    return devices;
}

std::optional<std::string> OpenDevice(SaneSession& session, const std::string& name)
{
    if (!session.ready)
        return std::string("无法初始化 SANE");
    // The same device stays open, and with it the settings made so far.
    if (session.device && session.deviceName == name)
        return std::nullopt;
    // One device at a time: the one the source had goes first.
    session.device.reset();
    // Cleared before the open, so that after a failure the session does not name a device it no
    // longer has.
    session.deviceName.clear();
    SANE_Handle handle = nullptr;
    const SANE_Status status = session.api.open(name.c_str(), &handle);
    // Success without a handle is reported as an invalid argument, because there is nothing to
    // work with.
    if (status != SANE_STATUS_GOOD || !handle)
        return DescribeStatus(session.api, status == SANE_STATUS_GOOD ? SANE_STATUS_INVAL : status);
    session.device = SaneDevice(session.api, handle);
    session.deviceName = name;
    return std::nullopt;
}

DeviceOptions DescribeDevice(const SaneApi& api, SANE_Handle handle, const std::string& name)
{
    DeviceOptions options;
    options.name = name;

    const SaneOption mode = FindOption(api, handle, SANE_NAME_SCAN_MODE);
    const SaneOption depth = FindOption(api, handle, SANE_NAME_BIT_DEPTH);
    const std::vector<double> depths = WordList(depth);
    // True only when the depth list offers 1, not whenever there is a depth option.
    const bool hasDepth = std::find(depths.begin(), depths.end(), 1.0) != depths.end();
    const bool has8 = std::find(depths.begin(), depths.end(), 8.0) != depths.end();
    const std::vector<std::string> modes = StringList(mode);
    const bool hasLineArt = std::any_of(modes.begin(), modes.end(),
        [](const std::string& m) { return Classify(m) == ColourKind::BlackWhite; });
    std::vector<ModeChoice> found;
    for (const std::string& m : modes) {
        const ColourKind kind = Classify(m);
        // 0 means that the depth is left alone: ApplyChoice sets only depths above 0.
        const int eight = has8 && kind != ColourKind::BlackWhite && kind != ColourKind::Other ? 8 : 0;
        found.push_back({ m, eight, kind });
        // Black and white as grey at depth 1 where the device has no line art.
        if (kind == ColourKind::Grey && !hasLineArt && hasDepth)
            found.push_back({ m, 1, ColourKind::BlackWhite });
    }
    // Always colour, grey, black and white, whatever order the device has.
    for (ColourKind kind : { ColourKind::Colour, ColourKind::Grey, ColourKind::BlackWhite, ColourKind::Other }) {
        // Within a kind the device's own order stays. Modes Gray and Color with depths 1 and 8 end
        // up as Color at 8, Gray at 8, then Gray at 1 as black and white.
        for (const ModeChoice& m : found) {
            if (m.kind == kind)
                options.modes.push_back(m);
        }
    }
    const std::optional<std::string> currentMode = GetString(api, handle, mode);
    const std::optional<double> currentDepth = GetNumber(api, handle, depth);
    for (std::size_t i = 0; i < options.modes.size(); ++i) {
        const ModeChoice& m = options.modes[i];
        if (!currentMode || m.saneMode != *currentMode)
            continue;
        const bool depthOne = currentDepth && *currentDepth == 1;
        // The first mode of that name is taken, and a later one replaces it only if it agrees on
        // depth 1. With Gray at 8 and Gray at 1 in the list, a current depth of 1 moves the index
        // to the second.
        if (options.currentMode < 0 || (m.depth == 1) == depthOne)
            options.currentMode = static_cast<int>(i);
    }

    const SaneOption resolution = FindOption(api, handle, SANE_NAME_SCAN_RESOLUTION);
    if (resolution.Active() && resolution.Numeric()) {
        // A set, not a sorted vector: sorting instantiates comparisons that
        // make a unique symbol, and a library with one is never unloaded.
        std::set<int> values;
        for (double r : WordList(resolution))
            values.insert(static_cast<int>(std::lround(r)));
        if (const auto range = Range(resolution)) {
            const double quant = resolution.ToDouble(resolution.d->constraint.range->quant);
            // A range may allow thousands of values, so just the usual ones that it contains are
            // offered.
            for (int r : { 50, 75, 100, 150, 200, 300, 400, 600, 1200, 2400 }) {
                // Steps count from the lower end: from 50 in steps of 50, 75 leaves 25 and is
                // dropped, while 100 leaves 0 and stays.
                const bool onStep = quant <= 0 || std::fmod(r - range->first, quant) < 1e-6;
                if (r >= range->first && r <= range->second && onStep)
                    values.insert(r);
            }
        }
        if (const auto current = GetNumber(api, handle, resolution)) {
            options.currentResolution = static_cast<int>(std::lround(*current));
            // The current value joins the list even when it is not a usual one, so that it can be
            // shown as selected.
            values.insert(options.currentResolution);
        }
        for (int r : values) {
            if (r > 0)
                options.resolutions.push_back(r);
        }
    }

    const SaneOption source = FindOption(api, handle, SANE_NAME_SCAN_SOURCE);
    options.sources = StringList(source);
    options.currentSource = GetString(api, handle, source).value_or("");

    options.areaWidth = Side(FindOption(api, handle, SANE_NAME_SCAN_TL_X), FindOption(api, handle, SANE_NAME_SCAN_BR_X));
    options.areaHeight = Side(FindOption(api, handle, SANE_NAME_SCAN_TL_Y), FindOption(api, handle, SANE_NAME_SCAN_BR_Y));
    for (PageSize size : { PageSize::A4, PageSize::Letter }) {
        const auto [w, h] = PageSizeMillimetres(size);
        // A little under is still the page: areas are often given as 215.8
        // for Letter or 296.9 for A4.
        if (options.areaWidth >= w - 1 && options.areaHeight >= h - 1)
            options.pageSizes.push_back(size);
    }
    // Always offered, and so the list is never empty, even when the area is unknown.
    options.pageSizes.push_back(PageSize::WholeArea);
    return options;
}

// Stops at the first setting the device refuses; those made before it stay in force. An option
// that is missing or can't be set is passed over without an error.
std::optional<std::string> ApplyChoice(const SaneApi& api, SANE_Handle handle, const ScanChoice& choice)
{
    // The source first and the area last: each may change what the later
    // ones allow.
    if (!choice.source.empty()) {
        // Each option is looked up right before it is set, since an earlier setting may have
        // changed its descriptor.
        const SaneOption o = FindOption(api, handle, SANE_NAME_SCAN_SOURCE);
        if (o.Settable()) {
            if (const SANE_Status s = SetString(api, handle, o, choice.source); s != SANE_STATUS_GOOD)
                return Refused(api, "纸张来源", s);
        }
    }
    if (!choice.mode.saneMode.empty()) {
        const SaneOption o = FindOption(api, handle, SANE_NAME_SCAN_MODE);
        if (o.Settable()) {
            if (const SANE_Status s = SetString(api, handle, o, choice.mode.saneMode); s != SANE_STATUS_GOOD)
                return Refused(api, "颜色模式", s);
        }
    }
    if (choice.mode.depth > 0) {
        const SaneOption o = FindOption(api, handle, SANE_NAME_BIT_DEPTH);
        if (o.Settable() && o.Numeric()) {
            if (const SANE_Status s = SetNumber(api, handle, o, choice.mode.depth); s != SANE_STATUS_GOOD)
                return Refused(api, "颜色模式", s);
        }
    }
    if (choice.resolution > 0) {
        const SaneOption o = FindOption(api, handle, SANE_NAME_SCAN_RESOLUTION);
        if (o.Settable() && o.Numeric()) {
            if (const SANE_Status s = SetNumber(api, handle, o, choice.resolution); s != SANE_STATUS_GOOD)
                return Refused(api, "分辨率", s);
        }
    }
    const auto [width, height] = PageSizeMillimetres(choice.pageSize);
    const char* corners[2][2]
        = { { SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_BR_X }, { SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_Y } };
    const double sizes[2] = { width, height };
    for (int axis = 0; axis < 2; ++axis) {
        const SaneOption low = FindOption(api, handle, corners[axis][0]);
        const SaneOption high = FindOption(api, handle, corners[axis][1]);
        const auto lowRange = Range(low);
        const auto highRange = Range(high);
        // An axis without two settable ranges keeps its present corners, and the other axis is
        // still set.
        if (!low.Settable() || !high.Settable() || !lowRange || !highRange)
            continue;
        const double start = lowRange->first;
        // A page 210 wide from 0 ends at 210 if the range reaches 215.9, but at 200 if it stops
        // there. A size of 0 or less takes everything up to the range's end.
        const double end = sizes[axis] > 0
            ? std::clamp(start + sizes[axis], highRange->first, highRange->second)
            : highRange->second;
        // The low corner goes first, to its minimum, so that an old start can't lie beyond the new
        // end.
        SANE_Status s = SetNumber(api, handle, low, start);
        if (s == SANE_STATUS_GOOD)
            s = SetNumber(api, handle, high, end);
        if (s != SANE_STATUS_GOOD)
            return Refused(api, "页面大小", s);
    }
    return std::nullopt;
}

} // namespace dsm
