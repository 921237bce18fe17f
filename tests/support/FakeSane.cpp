/*
 * Plays a scanner behind the function table that FakeSane returns, with its state in one
 * FakeDevice that the test sets up and later inspects. Start clears the row position, Read hands
 * out rows until the frame is full and then moves on to the next frame or page, so each frame
 * needs a Start of its own. Most calls go through Seen, which records the calling thread.
 */
#include "support/FakeSane.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace {
// Guards the set of threads alone; the call counters are atomic.
std::mutex threadsLock;
FakeDevice* device = new FakeDevice();

void Seen()
{
    std::lock_guard lock(threadsLock);
    device->threads.insert(std::this_thread::get_id());
}

// Only its address matters: it gives Open a handle that is not null.
int handleTag;
SANE_Device fakeDevice { "fake:0", "Fake", "Scanner", "flatbed scanner" };
const SANE_Device* deviceList[] = { &fakeDevice, nullptr };
const SANE_Device* noDevices[] = { nullptr };
SANE_String_Const sources[] = { "Flatbed", "ADF", nullptr };
SANE_String_Const flatbedOnly[] = { "Flatbed", nullptr };
// The position here is the option number that Descriptor and Control take: 1 is the source, 2 the
// resolution.
SANE_Option_Descriptor options[] = {
    { SANE_NAME_NUM_OPTIONS, "", "", SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT,
        SANE_CONSTRAINT_NONE, { nullptr } },
    { SANE_NAME_SCAN_SOURCE, "", "", SANE_TYPE_STRING, SANE_UNIT_NONE, 16,
        SANE_CAP_SOFT_DETECT | SANE_CAP_SOFT_SELECT, SANE_CONSTRAINT_STRING_LIST, { nullptr } },
    { SANE_NAME_SCAN_RESOLUTION, "", "", SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word),
        SANE_CAP_SOFT_DETECT | SANE_CAP_SOFT_SELECT, SANE_CONSTRAINT_NONE, { nullptr } },
};

SANE_Status Init(SANE_Int*, SANE_Auth_Callback)
{
    Seen();
    ++device->inits;
    return SANE_STATUS_GOOD;
}
void Exit()
{
    Seen();
    ++device->exits;
}
SANE_Status GetDevices(const SANE_Device*** list, SANE_Bool)
{
    Seen();
    ++device->searches;
    *list = device->present ? deviceList : noDevices;
    return SANE_STATUS_GOOD;
}
SANE_Status Open(SANE_String_Const, SANE_Handle* handle)
{
    Seen();
    ++device->opens;
    *handle = &handleTag;
    return SANE_STATUS_GOOD;
}
void Close(SANE_Handle)
{
    Seen();
    ++device->closes;
}
const SANE_Option_Descriptor* Descriptor(SANE_Handle, SANE_Int option)
{
    options[1].constraint.string_list = device->flatbedOnly ? flatbedOnly : sources;
    return option >= 0 && option < 3 ? &options[option] : nullptr;
}
SANE_Status Control(SANE_Handle, SANE_Int option, SANE_Action action, void* value, SANE_Int*)
{
    Seen();
    if (option == 1 && action == SANE_ACTION_SET_VALUE) {
        device->source = static_cast<const char*>(value);
        return SANE_STATUS_GOOD;
    }
    if (option == 2 && action == SANE_ACTION_GET_VALUE) {
        *static_cast<SANE_Word*>(value) = device->resolution;
        return SANE_STATUS_GOOD;
    }
    return SANE_STATUS_INVAL;
}
SANE_Status Parameters(SANE_Handle, SANE_Parameters* p)
{
    *p = SANE_Parameters { SANE_FRAME_GRAY, SANE_TRUE, device->width, device->width, device->lines, 8 };
    // The format may be a number that SANE_Frame does not name, so its bytes are copied rather
    // than cast, which needs equal sizes.
    static_assert(sizeof(p->format) == sizeof(device->format));
    std::memcpy(&p->format, &device->format, sizeof(device->format));
    if (device->threePass) {
        p->format = static_cast<SANE_Frame>(SANE_FRAME_RED + device->frame);
        p->last_frame = device->frame == 2;
    }
    return SANE_STATUS_GOOD;
}
SANE_Status Start(SANE_Handle)
{
    Seen();
    // With 3 pages in the feeder, pages 0 to 2 start and the next Start finds no documents. The
    // flatbed never runs out.
    if (device->source == "ADF" && device->page >= device->pagesInFeeder)
        return SANE_STATUS_NO_DOCS;
    device->rowsSent = 0;
    device->bytesInRow = 0;
    return SANE_STATUS_GOOD;
}
SANE_Status Read(SANE_Handle, SANE_Byte* data, SANE_Int max, SANE_Int* length)
{
    Seen();
    ++device->reads;
    *length = 0;
    // The page number does not advance here, so reading again fails again.
    if (device->page == device->failAtPage)
        return device->failStatus;
    if (device->rowsSent >= device->lines + device->extraLines) {
        // Called before the counters move, so the callback still sees the frame and page that just
        // ended.
        if (device->frameEnded)
            device->frameEnded();
        // A three-pass page ends only after frames 0, 1 and 2; until then the page number stays.
        if (device->threePass && device->frame < 2) {
            ++device->frame;
        } else {
            device->frame = 0;
            ++device->page;
        }
        return SANE_STATUS_EOF;
    }
    if (device->slowReadMilliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(device->slowReadMilliseconds));
        max = 1;
    }
    // One read never crosses the end of a row: with width 5 and max 4 it gives 4 bytes, then 1.
    const int n = std::min(max, device->width - device->bytesInRow);
    std::memset(data, FakePageValue(device->page), static_cast<std::size_t>(n));
    *length = n;
    device->bytesInRow += n;
    if (device->bytesInRow == device->width) {
        device->bytesInRow = 0;
        ++device->rowsSent;
    }
    return SANE_STATUS_GOOD;
}
void Cancel(SANE_Handle)
{
    Seen();
    ++device->cancels;
}
SANE_String_Const Status(SANE_Status status)
{
    return status == SANE_STATUS_JAMMED ? "Document feeder jammed" : "Some status";
}
} // namespace

FakeDevice& TheFakeDevice()
{
    return *device;
}

void ResetFakeDevice()
{
    // References from TheFakeDevice end here, so take a new one afterwards, and call this only
    // when no scan is running.
    delete device;
    device = new FakeDevice();
}

const dsm::SaneApi& FakeSane()
{
    static const dsm::SaneApi api { Init, Exit, GetDevices, Open, Close, Descriptor, Control, Parameters,
        Start, Read, Cancel, Status };
    return api;
}
