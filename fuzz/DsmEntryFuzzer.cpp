// The manager's entry as any application could call it: arbitrary triplets in
// any order, from two applications and strangers, with records of any
// content (or none), containers of any size, made-up and stale handles, lying
// memory strips, and the source's own messages handed back or forged, all
// over a SANE device that answers from the input (any frame description,
// statuses, short or empty reads, a feeder of several pages). The source's
// dialog is shown when asked for, and its buttons are pressed.
//
// Checked on every call: the return code is one TWAIN knows; a failure
// leaves a condition code saying why; a triplet no one handles fails. After
// every input: each application can still close its source and the manager
// in the documented order, and once the manager is gone SANE is let go, no
// page is left in the spool folder and no memory block is left behind.
//
// Input: the device (27 bytes, see ReadDevice), then calls until the input
// ends, each an operation byte and what that operation reads.

#include "DsmEntryTape.h"
#include "FuzzDsm.h"
#include "FuzzSupport.h"

#include "dsm/DataSource.h"
#include "dsm/Manager.h"
#include "scanworker/ThreadLauncher.h"

#include "platform/GlobalMemory.h"
#include "platform/WinApi.h"
#include "platform/WinBitmap.h"
#include "platform/WinMessage.h"
#include "twain/RecordSize.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QWidget>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using fuzzdsm::Tape;

// What the device does, read once before the first call.
struct Device {
    bool present = true;
    bool openFails = false;
    bool parametersFail = false;
    bool controlFails = false;
    int feederPages = 0;
    std::int32_t format = SANE_FRAME_GRAY; // written as a C backend would: any integer
    SANE_Int depth = 8;
    SANE_Int pixelsPerLine = 0;
    SANE_Int bytesPerLine = 0;
    SANE_Int lines = 0;
    int framesPerPage = 1;
    SANE_Status startStatus = SANE_STATUS_GOOD;
    SANE_Status endStatus = SANE_STATUS_EOF;
    int emptyReads = 0; // reads that give nothing before the data
    std::size_t bytesPerFrame = 0;
    SANE_Int chunk = 1;
    std::uint8_t fill = 0;
    SANE_Int resolution = 100;
};

// Beyond these a frame only takes longer; the engine's own bounds are far
// above them and are covered by its tests.
constexpr std::size_t kMaxFrameBytes = 256u << 10;
constexpr std::uint32_t kMaxStrip = 256u << 10;
constexpr std::size_t kMaxContainer = 512;

// Statuses a C backend can hand back: SANE's own and the few unnamed values
// the enumeration can hold.
SANE_Status StatusFrom(std::uint8_t byte)
{
    return static_cast<SANE_Status>(byte & 15);
}

Device ReadDevice(Tape& tape)
{
    Device d;
    const std::uint8_t flags = tape.Byte();
    d.present = (flags & 1) == 0;
    d.openFails = (flags & 2) != 0;
    d.parametersFail = (flags & 4) != 0;
    d.controlFails = (flags & 8) != 0;
    d.framesPerPage = 1 + (flags >> 4) % 3;
    d.feederPages = tape.Byte() % 5;
    d.format = static_cast<std::int32_t>(tape.U32());
    d.depth = static_cast<SANE_Int>(tape.U32());
    d.pixelsPerLine = static_cast<SANE_Int>(tape.U32());
    d.bytesPerLine = static_cast<SANE_Int>(tape.U32());
    d.lines = static_cast<SANE_Int>(tape.U32());
    const std::uint8_t statuses = tape.Byte();
    d.startStatus = (statuses & 0x80) ? StatusFrom(statuses) : SANE_STATUS_GOOD;
    d.endStatus = (statuses & 0x40) ? StatusFrom(statuses >> 2) : SANE_STATUS_EOF;
    d.emptyReads = (statuses >> 4) & 3;
    const std::uint16_t amount = tape.U16();
    d.chunk = 1 + (amount >> 8) * 97;
    // At most a few thousand reads a frame, however small they are.
    d.bytesPerFrame = std::min({ kMaxFrameBytes, std::size_t(amount) * 8, std::size_t(d.chunk) * 4096 });
    d.fill = tape.Byte();
    d.resolution = 50 + tape.Byte();
    return d;
}

// The device's state; only the source's thread touches it while a manager
// lives, and only the fuzzer's between inputs.
Device device;
struct {
    std::string source = "Flatbed";
    int page = 0;
    int frame = 0;
    std::size_t left = 0;
    int emptyLeft = 0;
    std::atomic<int> inits { 0 }, exits { 0 }, opens { 0 }, closes { 0 };
} seen;

int handleTag;
SANE_Device theDevice { "fuzz:0", "Fuzz", "Scanner", "flatbed scanner" };
const SANE_Device* deviceList[] = { &theDevice, nullptr };
const SANE_Device* noDevices[] = { nullptr };
SANE_String_Const sourceNames[] = { "Flatbed", "ADF", nullptr };
SANE_Option_Descriptor options[] = {
    { SANE_NAME_NUM_OPTIONS, "", "", SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT,
        SANE_CONSTRAINT_NONE, { nullptr } },
    { SANE_NAME_SCAN_SOURCE, "Source", "", SANE_TYPE_STRING, SANE_UNIT_NONE, 16,
        SANE_CAP_SOFT_DETECT | SANE_CAP_SOFT_SELECT, SANE_CONSTRAINT_STRING_LIST, { nullptr } },
    { SANE_NAME_SCAN_RESOLUTION, "Resolution", "", SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word),
        SANE_CAP_SOFT_DETECT | SANE_CAP_SOFT_SELECT, SANE_CONSTRAINT_NONE, { nullptr } },
};

SANE_Status Init(SANE_Int*, SANE_Auth_Callback)
{
    ++seen.inits;
    return SANE_STATUS_GOOD;
}
void Exit()
{
    ++seen.exits;
}
SANE_Status GetDevices(const SANE_Device*** list, SANE_Bool)
{
    *list = device.present ? deviceList : noDevices;
    return SANE_STATUS_GOOD;
}
SANE_Status Open(SANE_String_Const, SANE_Handle* handle)
{
    if (device.openFails || !device.present)
        return SANE_STATUS_ACCESS_DENIED;
    ++seen.opens;
    *handle = &handleTag;
    return SANE_STATUS_GOOD;
}
void Close(SANE_Handle handle)
{
    FUZZ_CHECK(handle == &handleTag);
    ++seen.closes;
}
const SANE_Option_Descriptor* Descriptor(SANE_Handle, SANE_Int option)
{
    options[1].constraint.string_list = sourceNames;
    return option >= 0 && option < 3 ? &options[option] : nullptr;
}
SANE_Status Control(SANE_Handle, SANE_Int option, SANE_Action action, void* value, SANE_Int* info)
{
    if (info)
        *info = 0;
    if (device.controlFails)
        return SANE_STATUS_IO_ERROR;
    const bool get = action == SANE_ACTION_GET_VALUE;
    switch (option) {
    case 0:
        if (!get)
            return SANE_STATUS_INVAL;
        *static_cast<SANE_Word*>(value) = 3;
        return SANE_STATUS_GOOD;
    case 1:
        if (get) {
            std::strncpy(static_cast<char*>(value), seen.source.c_str(), 16);
            static_cast<char*>(value)[15] = '\0';
        } else if (action == SANE_ACTION_SET_VALUE) {
            seen.source.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), 16));
        }
        return SANE_STATUS_GOOD;
    case 2:
        if (get)
            *static_cast<SANE_Word*>(value) = device.resolution;
        return SANE_STATUS_GOOD;
    default:
        return SANE_STATUS_INVAL;
    }
}
SANE_Status Parameters(SANE_Handle, SANE_Parameters* p)
{
    if (device.parametersFail)
        return SANE_STATUS_IO_ERROR;
    const std::int32_t format = device.format + seen.frame;
    *p = SANE_Parameters { SANE_FRAME_GRAY, seen.frame + 1 >= device.framesPerPage, device.bytesPerLine,
        device.pixelsPerLine, device.lines, device.depth };
    std::memcpy(&p->format, &format, sizeof format);
    return SANE_STATUS_GOOD;
}
SANE_Status Start(SANE_Handle)
{
    if (device.startStatus != SANE_STATUS_GOOD)
        return device.startStatus;
    if (seen.source == "ADF" && seen.page >= device.feederPages)
        return SANE_STATUS_NO_DOCS;
    seen.left = device.bytesPerFrame;
    seen.emptyLeft = device.emptyReads;
    return SANE_STATUS_GOOD;
}
SANE_Status Read(SANE_Handle, SANE_Byte* data, SANE_Int max, SANE_Int* length)
{
    *length = 0;
    if (seen.emptyLeft > 0) {
        --seen.emptyLeft;
        return SANE_STATUS_GOOD;
    }
    if (seen.left == 0) {
        if (++seen.frame >= device.framesPerPage) {
            seen.frame = 0;
            ++seen.page;
        }
        return device.endStatus;
    }
    const SANE_Int n = static_cast<SANE_Int>(
        std::min<std::size_t>(seen.left, static_cast<std::size_t>(std::min(max, device.chunk))));
    for (SANE_Int i = 0; i < n; ++i)
        data[i] = static_cast<SANE_Byte>(device.fill + seen.left - static_cast<std::size_t>(i));
    seen.left -= static_cast<std::size_t>(n);
    *length = n;
    return SANE_STATUS_GOOD;
}
void Cancel(SANE_Handle) { }
SANE_String_Const StatusText(SANE_Status)
{
    return "fuzz status";
}

const dsm::SaneApi& FuzzSane()
{
    static const dsm::SaneApi api { Init, Exit, GetDevices, Open, Close, Descriptor, Control, Parameters,
        Start, Read, Cancel, StatusText };
    return api;
}

bool Handled(const dsmentry::Triplet& t)
{
    using namespace dsmentry;
    return std::any_of(kTriplets.begin(), kTriplets.begin() + kHandled,
        [&](const Triplet& k) { return k.dg == t.dg && k.dat == t.dat && k.msg == t.msg; });
}

// PICMERGE_FUZZ_VERBOSE=1 shows every call and its answer.
bool Verbose()
{
    static const bool verbose = std::getenv("PICMERGE_FUZZ_VERBOSE") != nullptr;
    return verbose;
}

bool KnownReturnCode(TW_UINT16 rc)
{
    return rc == TWRC_SUCCESS || rc == TWRC_FAILURE || rc == TWRC_CHECKSTATUS || rc == TWRC_CANCEL
        || rc == TWRC_DSEVENT || rc == TWRC_NOTDSEVENT || rc == TWRC_XFERDONE || rc == TWRC_ENDOFLIST;
}

// One application: its identity, the source it opened, and a window that
// keeps what the source posts to it.
struct Application {
    explicit Application(const char* name)
        : owner(std::make_unique<QObject>())
    {
        identity.ProtocolMajor = 1;
        identity.ProtocolMinor = 9;
        identity.SupportedGroups = DG_CONTROL | DG_IMAGE;
        std::strncpy(identity.ProductName, name, sizeof(identity.ProductName) - 1);
        window
            = CreateWindowHandle(owner.get(), MakeWindowProc([this](HWND hwnd, UINT m, WPARAM w, LPARAM l) {
                  if (posted.size() < 64)
                      posted.push_back(MSG { hwnd, m, w, l, 0, {} });
                  return LRESULT(0);
              }));
    }
    ~Application() { DestroyWindowHandle(window); }

    TW_IDENTITY identity {};
    TW_IDENTITY source {};
    std::unique_ptr<QObject> owner;
    HWND window = 0;
    std::deque<MSG> posted;
    // A batch was started and its end not yet waited for.
    bool batchPending = false;
};

class Session {
public:
    Session(dsm::Manager& manager, Tape& tape)
        : manager_(manager)
        , tape_(tape)
    {
    }

    void Run()
    {
        while (!tape_.Done())
            Step();
        for (Application* app : { &first_, &second_ })
            Leave(*app);
    }

private:
    Application& Current() { return useSecond_ ? second_ : first_; }

    void Step()
    {
        using namespace dsmentry;
        const std::uint8_t op = tape_.Byte();
        switch (op & 7) {
        case kToManager:
        case kToManager + 1:
        case kToManager + 2:
            Call(op, false);
            break;
        case kToSource:
        case kToSource + 1:
            Call(op, true);
            break;
        case kDeliver:
            Deliver(op >> 3);
            break;
        case kDialog:
            PressInDialog(tape_.Byte());
            break;
        default:
            useSecond_ = (op & 8) != 0;
            stranger_ = (op & 16) != 0;
            break;
        }
    }

    // The call itself: the triplet from the table or made up, a record for
    // it, and what must hold of the answer.
    void Call(std::uint8_t op, bool toSource)
    {
        dsmentry::Triplet t = dsmentry::kTriplets[tape_.Byte() % dsmentry::kTriplets.size()];
        if (op & dsmentry::kRawDat)
            t.dat = tape_.U16();
        if (op & dsmentry::kRawMsg)
            t.msg = tape_.U16();
        if (op & dsmentry::kRawDg)
            t.dg = tape_.U32();
        const bool noData = (op & dsmentry::kNoData) != 0;

        Application& app = Current();
        TW_IDENTITY strangerIdentity = app.identity;
        if (stranger_)
            strangerIdentity.Id = tape_.U32();
        pTW_IDENTITY origin = stranger_ ? &strangerIdentity : &app.identity;
        TW_IDENTITY dest = app.source;
        if (op & dsmentry::kOtherDest)
            dest.Id = tape_.U32();

        Record record(t.dat);
        if (!noData)
            Prepare(record, t, app);
        TW_MEMREF data = noData ? nullptr : record.Data();
        const TW_UINT16 rc = manager_.Entry(origin, toSource ? &dest : nullptr, t.dg, t.dat, t.msg, data);
        if (Verbose())
            std::fprintf(stderr, "%s dg %u dat 0x%04x msg 0x%04x%s: rc %u\n", toSource ? "source" : "manager",
                t.dg, t.dat, t.msg, noData ? " (no data)" : "", rc);
        FUZZ_CHECK(KnownReturnCode(rc));
        if (!Handled(t))
            FUZZ_CHECK(rc == TWRC_FAILURE);
        if (rc == TWRC_SUCCESS && toSource && t.dg == DG_CONTROL && t.dat == DAT_USERINTERFACE
            && t.msg == MSG_ENABLEDS)
            app.batchPending = true;
        if (!noData) {
            Finish(record, t, rc);
            // The source is known to whichever application the manager took
            // the caller for.
            if (rc == TWRC_SUCCESS && t.dg == DG_CONTROL && t.dat == DAT_IDENTITY && t.msg == MSG_OPENDS)
                for (Application* known : { &first_, &second_ })
                    if (known->identity.Id == origin->Id)
                        known->source = record.As<TW_IDENTITY>();
        }
        if (rc == TWRC_FAILURE)
            FUZZ_CHECK(ConditionAfterFailure(*origin, toSource ? &dest : nullptr) != TWCC_SUCCESS);
    }

    // Why the last call failed: the manager's condition, or the source's
    // when the manager passed the call on.
    TW_UINT16 ConditionAfterFailure(TW_IDENTITY origin, pTW_IDENTITY dest)
    {
        TW_STATUS status {};
        FUZZ_CHECK(
            manager_.Entry(&origin, nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &status) == TWRC_SUCCESS);
        if (status.ConditionCode != TWCC_SUCCESS || !dest)
            return status.ConditionCode;
        FUZZ_CHECK(manager_.Entry(&origin, dest, DG_CONTROL, DAT_STATUS, MSG_GET, &status) == TWRC_SUCCESS);
        return status.ConditionCode;
    }

    // A record of exactly the size its triplet names, on the heap, so that
    // a step past it is seen.
    struct Record {
        // Types without a record get one byte, so that the pointer is real.
        explicit Record(TW_UINT16 dat)
            : bytes(std::max<std::size_t>(1, twain::RecordSize(dat)))
        {
        }
        TW_MEMREF Data() { return bytes.data(); }
        template <typename T> T& As() { return *reinterpret_cast<T*>(bytes.data()); }
        std::size_t size() const { return bytes.size(); }

        std::vector<std::uint8_t> bytes; // exactly the record's size
        // What the record points at, kept alive for the call.
        HGLOBAL container = 0;
        HGLOBAL passed = 0; // the container handle as the call got it
        std::unique_ptr<std::uint8_t[]> memory;
        MSG message {};
    };

    void Prepare(Record& r, const dsmentry::Triplet& t, Application& app)
    {
        tape_.Fill(r.Data(), r.size());
        const std::uint8_t how = tape_.Byte();
        switch (t.dat) {
        case DAT_PARENT:
            if (how & 1)
                r.As<HWND>() = app.window;
            break;
        case DAT_IDENTITY:
            if (how & 1)
                r.As<TW_IDENTITY>() = app.source;
            else if (how & 2)
                std::memset(r.Data(), 0, r.size()); // the default source
            break;
        case DAT_CAPABILITY: {
            auto& cap = r.As<TW_CAPABILITY>();
            if (how & 1)
                cap.Cap = dsmentry::kCaps[(how >> 4) % dsmentry::kCaps.size()];
            if (how & 2)
                cap.ConType = TWON_ONEVALUE;
            if (how & 4) {
                const std::size_t size = tape_.Byte() % kMaxContainer;
                r.container = GlobalAlloc(GHND, size);
                if (void* block = r.container ? GlobalLock(r.container) : nullptr) {
                    tape_.Fill(block, size);
                    GlobalUnlock(r.container);
                }
                cap.hContainer = r.container;
                if (how & 8) {
                    // A handle the application has already freed.
                    GlobalFree(r.container);
                    r.container = 0;
                }
            }
            r.passed = cap.hContainer;
            break;
        }
        case DAT_EVENT: {
            auto& event = r.As<TW_EVENT>();
            if (how & 1) {
                // One the source posted, or a forgery of one.
                if (!app.posted.empty() && !(how & 2)) {
                    r.message = app.posted.front();
                    app.posted.pop_front();
                } else {
                    tape_.Fill(&r.message, sizeof r.message);
                    if (how & 4)
                        r.message.message = dsm::kSourceMessage;
                }
                event.pEvent = &r.message;
            } else {
                event.pEvent = nullptr;
            }
            break;
        }
        case DAT_USERINTERFACE:
            if (how & 1)
                r.As<TW_USERINTERFACE>().hParent = app.window;
            break;
        case DAT_SETUPFILEXFER: {
            // Names only in the scratch folder: the fuzzer runs as any user.
            auto& setup = r.As<TW_SETUPFILEXFER>();
            std::memset(setup.FileName, 0, sizeof(setup.FileName));
            const std::string folder = ScratchFolder() + "/";
            std::memcpy(setup.FileName, folder.data(), folder.size());
            const std::size_t length = std::min<std::size_t>(
                sizeof(setup.FileName), folder.size() + (how & 1 ? tape_.Byte() : tape_.Byte() % 8));
            for (std::size_t i = folder.size(); i < length; ++i)
                setup.FileName[i] = "abcd/"[tape_.Byte() % 5];
            if (how & 2)
                setup.Format = TWFF_BMP;
            break;
        }
        case DAT_IMAGEMEMXFER: {
            auto& strip = r.As<TW_IMAGEMEMXFER>();
            const std::uint32_t length = tape_.U32() % kMaxStrip;
            strip.Memory.Length = length;
            if (how & 1) {
                // A handle whose block may be smaller than it claims.
                strip.Memory.Flags = TWMF_APPOWNS | TWMF_HANDLE;
                const std::size_t size = how & 2 ? length : tape_.U16() % kMaxStrip;
                r.container = GlobalAlloc(GHND, size);
                strip.Memory.TheMem = reinterpret_cast<TW_MEMREF>(static_cast<std::uintptr_t>(r.container));
            } else {
                strip.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
                r.memory.reset(length ? new std::uint8_t[length] : nullptr);
                strip.Memory.TheMem = r.memory.get();
            }
            break;
        }
        default:
            break;
        }
    }

    void Finish(Record& r, const dsmentry::Triplet& t, TW_UINT16 rc)
    {
        switch (t.dat) {
        case DAT_CAPABILITY: {
            // A container the source made is the application's to free.
            const HGLOBAL given = r.As<TW_CAPABILITY>().hContainer;
            if (given && given != r.passed && rc == TWRC_SUCCESS)
                FUZZ_CHECK(GlobalFree(given) == 0);
            break;
        }
        case DAT_IMAGENATIVEXFER:
            if (rc == TWRC_XFERDONE) {
                const HGLOBAL dib = r.As<TW_UINT32>();
                FUZZ_CHECK(GlobalSize(dib) >= sizeof(BITMAPINFOHEADER));
                GlobalFree(dib);
            }
            break;
        case DAT_IMAGEMEMXFER:
            if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) {
                const auto& strip = r.As<TW_IMAGEMEMXFER>();
                FUZZ_CHECK(strip.BytesWritten <= strip.Memory.Length);
                FUZZ_CHECK(strip.BytesWritten == strip.Rows * strip.BytesPerRow);
            }
            break;
        default:
            break;
        }
        if (r.container)
            GlobalFree(r.container);
    }

    // Lets the toolkit deliver what the source posted (waiting a little for
    // a scan in progress), then hands up to `count` messages back to it.
    void Deliver(int count)
    {
        Application& app = Current();
        // Only the first look after a batch starts waits for it: the rest
        // take what has come.
        const bool wait = std::exchange(app.batchPending, false);
        QCoreApplication::processEvents();
        for (int i = 0; i < 50 && wait && app.posted.empty() && Pause(); ++i)
            QCoreApplication::processEvents();
        for (int i = 0; i < count && !app.posted.empty(); ++i) {
            MSG message = app.posted.front();
            app.posted.pop_front();
            TW_EVENT event { &message, MSG_NULL };
            const TW_UINT16 rc
                = manager_.Entry(&app.identity, &app.source, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
            if (Verbose())
                std::fprintf(
                    stderr, "posted message handed back: rc %u, message 0x%04x\n", rc, event.TWMessage);
            FUZZ_CHECK(KnownReturnCode(rc));
        }
    }

    // The user at the source's dialog: a press on one of its buttons, or
    // closing it.
    void PressInDialog(std::uint8_t which)
    {
        QDialog* dialog = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<QDialog*>(widget); found && found->isVisible())
                dialog = found;
        if (!dialog)
            return;
        // As a user would, wait for the dialog to settle (find the device,
        // fill in its settings) before pressing anything.
        const auto usable = [dialog] {
            std::vector<QAbstractButton*> buttons;
            for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
                if (button->isEnabled() && button->isVisible())
                    buttons.push_back(button);
            return buttons;
        };
        std::vector<QAbstractButton*> buttons = usable();
        for (int same = 0, i = 0; same < 50 && i < 200 && Pause(); ++i) {
            QCoreApplication::processEvents();
            std::vector<QAbstractButton*> now = usable();
            same = now == buttons ? same + 1 : 0;
            buttons = std::move(now);
        }
        if (!dialog->isVisible())
            return;
        if (Verbose()) {
            std::fprintf(stderr, "dialog buttons:");
            for (QAbstractButton* button : buttons)
                std::fprintf(stderr, " [%s]", button->text().toUtf8().constData());
            std::fprintf(stderr, "; pressing %u\n", which);
        }
        if (which < buttons.size()) {
            first_.batchPending = second_.batchPending = true;
            buttons[which]->click();
        } else {
            dialog->close();
        }
        QCoreApplication::processEvents();
    }

    // A millisecond's wait for the source's thread, while the input's
    // allowance lasts, so that no input is slow for waiting alone.
    bool Pause()
    {
        if (pauses_ == 0)
            return false;
        --pauses_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

    // The documented way out, from wherever the application is: end or drop
    // the transfers, disable, close the source, close the manager.
    void Leave(Application& app)
    {
        TW_PENDINGXFERS pending {};
        const auto call = [&](pTW_IDENTITY dest, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
            return manager_.Entry(&app.identity, dest, DG_CONTROL, dat, msg, data);
        };
        if (manager_.SourceOf(app.identity.Id)) {
            call(&app.source, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
            call(&app.source, DAT_PENDINGXFERS, MSG_RESET, &pending);
            TW_USERINTERFACE ui {};
            call(&app.source, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
            FUZZ_CHECK(call(nullptr, DAT_IDENTITY, MSG_CLOSEDS, &app.source) == TWRC_SUCCESS);
        }
        call(nullptr, DAT_PARENT, MSG_CLOSEDSM, &app.window);
        FUZZ_CHECK(!manager_.SourceOf(app.identity.Id));
    }

    dsm::Manager& manager_;
    Tape& tape_;
    Application first_ { "first" };
    Application second_ { "second" };
    bool useSecond_ = false;
    bool stranger_ = false;
    int pauses_ = 1000;
};

std::size_t FilesIn(const std::string& folder)
{
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

void EmptyFolder(const std::string& folder)
{
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StartApplication();
    // Files a source makes under its default name land in the scratch folder.
    setenv("TMPDIR", (ScratchFolder() + "/tmp").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string spool = ScratchFolder() + "/spool";
    EmptyFolder(spool);
    EmptyFolder(ScratchFolder() + "/tmp");
    Tape tape;
    tape.Load(data, size);
    device = ReadDevice(tape);
    seen.source = "Flatbed";
    seen.page = seen.frame = 0;
    seen.left = 0;
    const std::size_t blocksBefore = GlobalBlockCount();
    {
        dsm::Manager manager(dsm::ThreadLauncher(FuzzSane(), spool));
        Session(manager, tape).Run();
    }
    // Whatever the calls were, the device is let go and nothing is left.
    FUZZ_CHECK(seen.opens == seen.closes);
    FUZZ_CHECK(seen.inits == seen.exits);
    FUZZ_CHECK(FilesIn(spool) == 0);
    FUZZ_CHECK(GlobalBlockCount() == blocksBefore);
    // Dialogs left to show an error are closed by their user.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(widget) && widget->isVisible())
            widget->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
