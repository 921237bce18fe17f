// pmfault: a SANE backend that fails on purpose, loaded by libsane's dll
// backend as libsane-pmfault.so.1. It serves one grey device, "pmfault:0",
// whose page k (from 1) is filled with 10 * k, and reads the faults it is to
// show from pmfault.conf in SANE_CONFIG_DIR at sane_init. Its feeder ("ADF")
// scans at 75 and 150 dpi only, its flatbed also at 300: choosing the source
// answers SANE_INFO_RELOAD_OPTIONS, as real devices do.
//
//
//   pages N          pages in the feeder (default 3)
//   width W          pixels of a line (default 16)
//   lines H          lines of a page (default 8)
//   delay MS         each read sleeps MS and gives at most one line
//   fault STAGE ACTION [PAGE]
//     STAGE:  get_devices | open | start | read | cancel
//     ACTION: abort | hang | sigpipe | zero (read only) | status NAME | exit
//             | garbled_auth (asks for a password about bytes that are no
//               text, as a network driver with a broken reply does, then
//               fails with SANE_STATUS_IO_ERROR) | nameless_auth (the same,
//               about a host and nothing after it)
//             | cancelled_reader (read only: a reader thread that takes a
//               cancel at any instruction is cancelled while it frees what
//               it read the page into, as SANE's thread helper ends the
//               test device's reader; then the page goes on)
//     PAGE (from 1, default 1) picks the page of a start or read fault; a
//     read fault strikes after half the page's lines.
//
// Built without the sanitizers: a sanitized library cannot be loaded into a
// plain process (scanimage), while a plain one loads into sanitized tests.

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#define PMFAULT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum class Stage { GetDevices, Open, Start, Read, Cancel };
enum class Action { Abort, Hang, Sigpipe, Zero, Status, Exit, GarbledAuth, NamelessAuth, CancelledReader };

struct Fault {
    Stage stage;
    Action action;
    SANE_Status status = SANE_STATUS_GOOD;
    int page = 1;
};

struct Config {
    int pages = 3;
    int width = 16;
    int lines = 8;
    int delayMs = 0;
    std::vector<Fault> faults;
};

enum Option { kCount, kSource, kMode, kResolution, kTlX, kTlY, kBrX, kBrY, kOptions };

const char* const kSources[] = { "Flatbed", "ADF", nullptr };
const char* const kModes[] = { "Gray", nullptr };
const SANE_Word kResolutions[] = { 3, 75, 150, 300 };
const SANE_Word kFeederResolutions[] = { 2, 75, 150 };
const SANE_Range kWidthRange = { 0, SANE_FIX(215.9), 0 };
const SANE_Range kHeightRange = { 0, SANE_FIX(297.0), 0 };

struct State {
    Config config;
    SANE_Option_Descriptor options[kOptions] {};
    bool open = false;
    int source = 0;
    SANE_Word resolution = 75;
    SANE_Fixed geometry[4] = { 0, 0, SANE_FIX(215.9), SANE_FIX(297.0) };
    // Pages started since the batch began (sane_open, a new source, or the
    // first start after sane_cancel).
    int page = 0;
    bool scanning = false;
    int delivered = 0;
    bool spinning = false;
    SANE_Status failed = SANE_STATUS_GOOD;
};

State state;
// sane_cancel may come from another thread while a read sleeps: it only
// sets this; the batch's state is reset by the next sane_start.
std::atomic<bool> cancelled { false };

const SANE_Device kDevice = { "0", "picmerge", "fault device", "flatbed scanner" };
const SANE_Device* const kDevices[] = { &kDevice, nullptr };

std::optional<SANE_Status> StatusNamed(std::string name)
{
    if (name.rfind("SANE_STATUS_", 0) == 0)
        name = name.substr(12);
    static const std::pair<const char*, SANE_Status> names[] = {
        { "GOOD", SANE_STATUS_GOOD },
        { "UNSUPPORTED", SANE_STATUS_UNSUPPORTED },
        { "CANCELLED", SANE_STATUS_CANCELLED },
        { "DEVICE_BUSY", SANE_STATUS_DEVICE_BUSY },
        { "INVAL", SANE_STATUS_INVAL },
        { "EOF", SANE_STATUS_EOF },
        { "JAMMED", SANE_STATUS_JAMMED },
        { "NO_DOCS", SANE_STATUS_NO_DOCS },
        { "COVER_OPEN", SANE_STATUS_COVER_OPEN },
        { "IO_ERROR", SANE_STATUS_IO_ERROR },
        { "NO_MEM", SANE_STATUS_NO_MEM },
        { "ACCESS_DENIED", SANE_STATUS_ACCESS_DENIED },
    };
    for (const auto& [n, s] : names)
        if (name == n)
            return s;
    return std::nullopt;
}

// One line of pmfault.conf; false when it makes no sense.
bool ParseLine(const std::string& line, Config& config)
{
    std::istringstream in(line);
    std::string key;
    if (!(in >> key) || key[0] == '#')
        return true;
    auto number = [&in](int& value, int least) {
        long v = 0;
        if (!(in >> v) || v < least || v > 1000000)
            return false;
        value = static_cast<int>(v);
        return true;
    };
    bool ok = false;
    if (key == "pages")
        ok = number(config.pages, 0);
    else if (key == "width")
        ok = number(config.width, 1);
    else if (key == "lines")
        ok = number(config.lines, 1);
    else if (key == "delay")
        ok = number(config.delayMs, 0);
    else if (key == "fault") {
        static const std::pair<const char*, Stage> stages[]
            = { { "get_devices", Stage::GetDevices }, { "open", Stage::Open }, { "start", Stage::Start },
                  { "read", Stage::Read }, { "cancel", Stage::Cancel } };
        static const std::pair<const char*, Action> actions[] = { { "abort", Action::Abort },
            { "hang", Action::Hang }, { "sigpipe", Action::Sigpipe }, { "zero", Action::Zero },
            { "status", Action::Status }, { "exit", Action::Exit }, { "garbled_auth", Action::GarbledAuth },
            { "nameless_auth", Action::NamelessAuth }, { "cancelled_reader", Action::CancelledReader } };
        std::string stage;
        std::string action;
        in >> stage >> action;
        Fault fault { Stage::Read, Action::Abort };
        bool stageKnown = false;
        bool actionKnown = false;
        for (const auto& [n, s] : stages)
            if (stage == n)
                fault.stage = s, stageKnown = true;
        for (const auto& [n, a] : actions)
            if (action == n)
                fault.action = a, actionKnown = true;
        ok = stageKnown && actionKnown;
        if (ok && fault.action == Action::Status) {
            std::string name;
            const std::optional<SANE_Status> status = (in >> name) ? StatusNamed(name) : std::nullopt;
            ok = status.has_value();
            fault.status = status.value_or(SANE_STATUS_GOOD);
        }
        if (ok && (fault.action == Action::Zero || fault.action == Action::CancelledReader)
            && fault.stage != Stage::Read)
            ok = false;
        std::string page;
        if (ok && (in >> page)) {
            std::istringstream pageIn(page);
            ok = (pageIn >> fault.page) && fault.page >= 1;
        }
        if (ok)
            config.faults.push_back(fault);
    }
    std::string rest;
    return ok && !(in >> rest);
}

// pmfault.conf from the first folder of SANE_CONFIG_DIR that has one.
bool ReadConfig(Config& config)
{
    const char* dirs = std::getenv("SANE_CONFIG_DIR");
    std::istringstream list(dirs ? dirs : "");
    std::string dir;
    while (std::getline(list, dir, ':')) {
        if (dir.empty())
            continue;
        std::ifstream file(dir + "/pmfault.conf");
        if (!file)
            continue;
        std::string line;
        for (int number = 1; std::getline(file, line); ++number) {
            if (!ParseLine(line, config)) {
                std::fprintf(stderr, "pmfault: %s/pmfault.conf:%d: cannot use \"%s\"\n", dir.c_str(), number,
                    line.c_str());
                return false;
            }
        }
        return true;
    }
    return true;
}

void Sleep(long ms)
{
    timespec t { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep(&t, &t) != 0 && errno == EINTR) { }
}

// A write to a pipe nobody reads: SIGPIPE, or EPIPE where it is ignored.
SANE_Status WriteToClosedPipe()
{
    int fds[2];
    if (pipe(fds) != 0)
        return SANE_STATUS_IO_ERROR;
    close(fds[0]);
    const char byte = 0;
    const ssize_t written = write(fds[1], &byte, 1);
    close(fds[1]);
    return written == 1 ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
}

// A reader thread as SANE's thread helper runs one: it takes a cancel at any
// instruction, and is cancelled once the page is read, while it frees the
// blocks it read it into.
constexpr int kReaderBlocks = 2048;
constexpr std::size_t kReaderBlockBytes = 64 * 1024;
void* readerBlocks[kReaderBlocks];
std::atomic<bool> readerFreeing { false };

void* Reader(void*)
{
    for (void*& block : readerBlocks)
        block = std::malloc(kReaderBlockBytes);
    int old = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &old);
    readerFreeing = true;
    for (void*& block : readerBlocks) {
        std::free(block);
        block = nullptr;
    }
    for (;;)
        pause();
}

// False when no thread could be made. A cancel that leaves the allocator
// locked hangs the join, and with it this read.
bool CancelReaderWhileItFrees()
{
    readerFreeing = false;
    pthread_t reader;
    if (pthread_create(&reader, nullptr, Reader, nullptr) != 0)
        return false;
    while (!readerFreeing) { }
    pthread_cancel(reader);
    pthread_join(reader, nullptr);
    return true;
}

const Fault* FaultAt(Stage stage, int page = 0)
{
    for (const Fault& f : state.config.faults)
        if (f.stage == stage && (page == 0 || f.page == page))
            return &f;
    return nullptr;
}

// The frontend's callback for passwords, as sane_init gave it.
SANE_Auth_Callback authorize = nullptr;

// Does what the fault says; returns the status the call answers with when
// the process is still there.
SANE_Status Strike(const Fault& fault)
{
    switch (fault.action) {
    case Action::Abort:
        std::abort();
    case Action::Hang:
        for (;;)
            Sleep(1000000);
    case Action::Sigpipe:
        return WriteToClosedPipe() == SANE_STATUS_GOOD ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
    case Action::Zero:
        state.spinning = true;
        return SANE_STATUS_GOOD;
    case Action::Status:
        return fault.status;
    case Action::Exit:
        _exit(3);
    case Action::CancelledReader:
        return CancelReaderWhileItFrees() ? SANE_STATUS_GOOD : SANE_STATUS_NO_MEM;
    case Action::GarbledAuth:
    case Action::NamelessAuth:
        if (authorize) {
            SANE_Char user[SANE_MAX_USERNAME_LEN] = {};
            SANE_Char password[SANE_MAX_PASSWORD_LEN] = {};
            authorize(fault.action == Action::NamelessAuth ? "net:127.0.0.1:" : "pmfault:\xe5\x9e\x57\x81\xd2\x7f",
                user, password);
        }
        return SANE_STATUS_IO_ERROR;
    }
    return SANE_STATUS_IO_ERROR;
}

void DescribeOptions()
{
    SANE_Option_Descriptor* o = state.options;
    o[kCount] = { SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT,
        SANE_UNIT_NONE, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE, { nullptr } };
    const SANE_Int settable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    o[kSource] = { "source", "Scan source", "Selects the scan source.", SANE_TYPE_STRING, SANE_UNIT_NONE, 8,
        settable, SANE_CONSTRAINT_STRING_LIST, { nullptr } };
    o[kSource].constraint.string_list = kSources;
    o[kMode] = { "mode", "Scan mode", "Selects the scan mode.", SANE_TYPE_STRING, SANE_UNIT_NONE, 8, settable,
        SANE_CONSTRAINT_STRING_LIST, { nullptr } };
    o[kMode].constraint.string_list = kModes;
    o[kResolution] = { "resolution", "Scan resolution", "Sets the resolution of the scanned image.",
        SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word), settable, SANE_CONSTRAINT_WORD_LIST, { nullptr } };
    o[kResolution].constraint.word_list = kResolutions;
    const char* names[] = { "tl-x", "tl-y", "br-x", "br-y" };
    const char* titles[] = { "Top-left x", "Top-left y", "Bottom-right x", "Bottom-right y" };
    for (int i = 0; i < 4; ++i) {
        o[kTlX + i] = { names[i], titles[i], titles[i], SANE_TYPE_FIXED, SANE_UNIT_MM, sizeof(SANE_Word),
            settable, SANE_CONSTRAINT_RANGE, { nullptr } };
        o[kTlX + i].constraint.range = i % 2 == 0 ? &kWidthRange : &kHeightRange;
    }
}

SANE_Parameters Parameters()
{
    const Config& c = state.config;
    return SANE_Parameters { SANE_FRAME_GRAY, SANE_TRUE, c.width, c.width, c.lines, 8 };
}

} // namespace

PMFAULT_EXPORT SANE_Status sane_pmfault_init(SANE_Int* version, SANE_Auth_Callback callback)
{
    authorize = callback;
    state = State {};
    cancelled = false;
    if (version)
        *version = SANE_VERSION_CODE(1, 0, 0);
    DescribeOptions();
    return ReadConfig(state.config) ? SANE_STATUS_GOOD : SANE_STATUS_INVAL;
}

PMFAULT_EXPORT void sane_pmfault_exit()
{
    state = State {};
}

PMFAULT_EXPORT SANE_Status sane_pmfault_get_devices(const SANE_Device*** list, SANE_Bool)
{
    if (const Fault* f = FaultAt(Stage::GetDevices)) {
        const SANE_Status status = Strike(*f);
        if (status != SANE_STATUS_GOOD)
            return status;
    }
    *list = const_cast<const SANE_Device**>(kDevices);
    return SANE_STATUS_GOOD;
}

PMFAULT_EXPORT SANE_Status sane_pmfault_open(SANE_String_Const name, SANE_Handle* handle)
{
    if (const Fault* f = FaultAt(Stage::Open)) {
        const SANE_Status status = Strike(*f);
        if (status != SANE_STATUS_GOOD)
            return status;
    }
    if (name && *name && std::strcmp(name, "0") != 0 && std::strcmp(name, "pmfault:0") != 0)
        return SANE_STATUS_INVAL;
    if (state.open)
        return SANE_STATUS_DEVICE_BUSY;
    state.open = true;
    state.page = 0;
    cancelled = false;
    state.scanning = false;
    *handle = &state;
    return SANE_STATUS_GOOD;
}

PMFAULT_EXPORT void sane_pmfault_close(SANE_Handle)
{
    state.open = false;
    state.scanning = false;
}

PMFAULT_EXPORT const SANE_Option_Descriptor* sane_pmfault_get_option_descriptor(SANE_Handle, SANE_Int n)
{
    return n >= 0 && n < kOptions ? &state.options[n] : nullptr;
}

PMFAULT_EXPORT SANE_Status sane_pmfault_control_option(
    SANE_Handle, SANE_Int n, SANE_Action action, void* value, SANE_Int* info)
{
    if (info)
        *info = 0;
    if (n < 0 || n >= kOptions || !value)
        return SANE_STATUS_INVAL;
    auto* word = static_cast<SANE_Word*>(value);
    if (action == SANE_ACTION_GET_VALUE) {
        switch (n) {
        case kCount:
            *word = kOptions;
            break;
        case kSource:
            std::strcpy(static_cast<char*>(value), kSources[state.source]);
            break;
        case kMode:
            std::strcpy(static_cast<char*>(value), kModes[0]);
            break;
        case kResolution:
            *word = state.resolution;
            break;
        default:
            *word = state.geometry[n - kTlX];
        }
        return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE || n == kCount)
        return SANE_STATUS_INVAL;
    if (state.scanning)
        return SANE_STATUS_DEVICE_BUSY;
    SANE_Int changed = 0;
    switch (n) {
    case kSource: {
        const char* text = static_cast<const char*>(value);
        const int source = std::strcmp(text, kSources[0]) == 0 ? 0
            : std::strcmp(text, kSources[1]) == 0              ? 1
                                                               : -1;
        if (source < 0)
            return SANE_STATUS_INVAL;
        // A new source is a new batch; devices tell the frontend to look again.
        state.source = source;
        state.page = 0;
        {
            const SANE_Word* list = source == 1 ? kFeederResolutions : kResolutions;
            state.options[kResolution].constraint.word_list = list;
            state.resolution = std::min(state.resolution, list[list[0]]);
        }
        changed = SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
        break;
    }
    case kMode:
        if (std::strcmp(static_cast<const char*>(value), kModes[0]) != 0)
            return SANE_STATUS_INVAL;
        break;
    case kResolution: {
        // The nearest resolution the device has, as real devices round.
        const SANE_Word* list = state.options[kResolution].constraint.word_list;
        SANE_Word best = list[1];
        for (int i = 1; i <= list[0]; ++i)
            if (std::abs(list[i] - *word) < std::abs(best - *word))
                best = list[i];
        if (best != *word)
            changed |= SANE_INFO_INEXACT, *word = best;
        state.resolution = best;
        changed |= SANE_INFO_RELOAD_PARAMS;
        break;
    }
    default: {
        const SANE_Range* range = state.options[n].constraint.range;
        const SANE_Word v = std::clamp(*word, range->min, range->max);
        if (v != *word)
            changed |= SANE_INFO_INEXACT, *word = v;
        state.geometry[n - kTlX] = v;
        changed |= SANE_INFO_RELOAD_PARAMS;
    }
    }
    if (info)
        *info = changed;
    return SANE_STATUS_GOOD;
}

PMFAULT_EXPORT SANE_Status sane_pmfault_get_parameters(SANE_Handle, SANE_Parameters* p)
{
    if (!p)
        return SANE_STATUS_INVAL;
    *p = Parameters();
    return SANE_STATUS_GOOD;
}

PMFAULT_EXPORT SANE_Status sane_pmfault_start(SANE_Handle)
{
    if (!state.open)
        return SANE_STATUS_INVAL;
    // The end of a batch: the feeder is full again for the next one.
    if (cancelled.exchange(false))
        state.page = 0;
    const int next = state.page + 1;
    if (state.source == 1 && next > state.config.pages)
        return SANE_STATUS_NO_DOCS;
    if (const Fault* f = FaultAt(Stage::Start, next)) {
        const SANE_Status status = Strike(*f);
        if (status != SANE_STATUS_GOOD)
            return status;
    }
    state.page = next;
    state.delivered = 0;
    state.scanning = true;
    state.spinning = false;
    state.failed = SANE_STATUS_GOOD;
    return SANE_STATUS_GOOD;
}

PMFAULT_EXPORT SANE_Status sane_pmfault_read(SANE_Handle, SANE_Byte* data, SANE_Int max, SANE_Int* length)
{
    if (length)
        *length = 0;
    if (!data || !length || max < 0)
        return SANE_STATUS_INVAL;
    // A device that lost its data source: "no data yet", for ever, at once,
    // whatever the frontend does meanwhile.
    if (state.spinning)
        return SANE_STATUS_GOOD;
    if (cancelled) {
        state.scanning = false;
        return SANE_STATUS_CANCELLED;
    }
    if (!state.scanning)
        return state.failed != SANE_STATUS_GOOD ? state.failed : SANE_STATUS_EOF;
    const Config& c = state.config;
    const int total = c.width * c.lines;
    if (state.delivered >= total) {
        state.scanning = false;
        return SANE_STATUS_EOF;
    }
    const int half = c.lines / 2 * c.width;
    const Fault* fault = FaultAt(Stage::Read, state.page);
    if (fault && state.delivered == half) {
        const SANE_Status status = Strike(*fault);
        if (state.spinning)
            return SANE_STATUS_GOOD;
        if (status != SANE_STATUS_GOOD) {
            state.scanning = false;
            state.failed = status;
            return status;
        }
    }
    int n = std::min(max, total - state.delivered);
    if (fault && state.delivered < half)
        n = std::min(n, half - state.delivered);
    if (c.delayMs > 0) {
        Sleep(c.delayMs);
        n = std::min(n, c.width - state.delivered % c.width);
    }
    std::memset(data, (10 * state.page) % 256, static_cast<std::size_t>(n));
    state.delivered += n;
    *length = n;
    return SANE_STATUS_GOOD;
}

PMFAULT_EXPORT void sane_pmfault_cancel(SANE_Handle)
{
    if (const Fault* f = FaultAt(Stage::Cancel))
        Strike(*f);
    cancelled = true;
}

PMFAULT_EXPORT SANE_Status sane_pmfault_set_io_mode(SANE_Handle, SANE_Bool nonBlocking)
{
    return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

PMFAULT_EXPORT SANE_Status sane_pmfault_get_select_fd(SANE_Handle, SANE_Int*)
{
    return SANE_STATUS_UNSUPPORTED;
}
