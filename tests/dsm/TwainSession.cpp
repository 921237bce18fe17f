/*
 * Plays the application in a TWAIN conversation: each short form turns into one or more calls of
 * the entry given at construction, addressed to the manager (no destination) or to the source. The
 * two identities and the window are shared by these calls, so the manager is opened first, then
 * the source, then come capabilities, enabling and transfers, and closing runs the other way. What
 * the source posts collects in a queue that WaitForSource empties from the front. The image
 * methods return plain byte vectors, so a test never holds a transfer's handle.
 */
#include "TwainSession.h"

#include <QTest>
#include <cstring>
#include <fstream>
#include <iterator>

TwainSession::TwainSession(Entry entry)
    : entry_(std::move(entry))
    , owner_(std::make_unique<QObject>())
{
    app.ProtocolMajor = 1;
    app.ProtocolMinor = 7;
    app.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(app.ProductName, "dsm test");
    // The handler only stores messages; the source gets them back later, in WaitForSource. It
    // captures this, so the session must stay at its address for as long as the window lives.
    window = CreateWindowHandle(
        owner_.get(), MakeWindowProc([this](HWND hwnd, UINT message, WPARAM w, LPARAM l) {
            posted.push_back(MSG { hwnd, message, w, l, 0, {} });
            return LRESULT(0);
        }));
}

TwainSession::~TwainSession()
{
    DestroyWindowHandle(window);
}

TW_UINT16 TwainSession::ToManager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    return entry_(&app, nullptr, dg, dat, msg, data);
}

TW_UINT16 TwainSession::ToSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    return entry_(&app, &source, dg, dat, msg, data);
}

TW_UINT16 TwainSession::ManagerCondition()
{
    TW_STATUS status {};
    // A value to recognise: 0xBEEF coming back means the call succeeded without writing a code,
    // while 0xFFFF means the status query itself was refused.
    status.ConditionCode = 0xBEEF;
    return ToManager(DG_CONTROL, DAT_STATUS, MSG_GET, &status) == TWRC_SUCCESS ? status.ConditionCode
                                                                               : 0xFFFF;
}

TW_UINT16 TwainSession::SourceCondition()
{
    TW_STATUS status {};
    status.ConditionCode = 0xBEEF;
    return ToSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status) == TWRC_SUCCESS ? status.ConditionCode : 0xFFFF;
}

TW_UINT16 TwainSession::OpenDSM()
{
    return ToManager(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window);
}

TW_UINT16 TwainSession::CloseDSM()
{
    return ToManager(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window);
}

TW_UINT16 TwainSession::OpenDS()
{
    // Wipes what an earlier opening left, so a second OpenDS does not offer the old identity. In
    // TWAIN a blank product name asks for the default source.
    std::memset(&source, 0, sizeof(source));
    return ToManager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source);
}

TW_UINT16 TwainSession::CloseDS()
{
    return ToManager(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source);
}

TW_UINT16 TwainSession::SetCapability(TW_UINT16 cap, TW_UINT16 itemType, TW_UINT32 value)
{
    // For MSG_SET the container stays the application's, so it is freed below whatever the source
    // answered.
    TW_CAPABILITY capability { cap, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE)) };
    auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(capability.hContainer));
    one->ItemType = itemType;
    one->Item = value;
    GlobalUnlock(capability.hContainer);
    const TW_UINT16 rc = ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    GlobalFree(capability.hContainer);
    return rc;
}

std::int64_t TwainSession::GetCapability(TW_UINT16 cap, TW_UINT16 msg)
{
    // The source chooses the container. A result of -2 means it answered with something other than
    // a readable single value. Item is unsigned and widened to 64 bits, so 0xFFFFFFFF comes back
    // as 4294967295 and never as -1.
    TW_CAPABILITY capability { cap, TWON_DONTCARE16, 0 };
    if (ToSource(DG_CONTROL, DAT_CAPABILITY, msg, &capability) != TWRC_SUCCESS)
        return -1;
    std::int64_t item = -2;
    if (capability.ConType == TWON_ONEVALUE) {
        const auto* one = static_cast<const TW_ONEVALUE*>(GlobalLock(capability.hContainer));
        if (one)
            item = one->Item;
        GlobalUnlock(capability.hContainer);
    }
    // In a query the source allocates the container and the application frees it.
    GlobalFree(capability.hContainer);
    return item;
}

TW_UINT16 TwainSession::Enable(bool showUI)
{
    TW_USERINTERFACE ui { TW_BOOL(showUI ? 1 : 0), 0, window };
    return ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
}

TW_UINT16 TwainSession::Disable()
{
    TW_USERINTERFACE ui { 0, 0, window };
    return ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
}

TW_UINT16 TwainSession::WaitForSource(int milliseconds)
{
    // Waiting runs the Qt event loop, which is what lets the window receive anything. A message
    // already queued is taken without waiting.
    if (!QTest::qWaitFor([this] { return !posted.empty(); }, milliseconds))
        return MSG_NULL;
    MSG message = posted.front();
    // One message is used up per call, also when the source does not claim it; that case gives
    // MSG_NULL, just as a time-out does.
    posted.erase(posted.begin());
    TW_EVENT event { &message, 0xFFFF };
    const TW_UINT16 rc = ToSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
    return rc == TWRC_DSEVENT ? event.TWMessage : MSG_NULL;
}

TW_UINT16 TwainSession::EndXfer(TW_UINT16& count)
{
    // The odd start value shows up in `count` if the source leaves the field unwritten.
    TW_PENDINGXFERS pending { 0xABCD, 0 };
    const TW_UINT16 rc = ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    count = pending.Count;
    return rc;
}

std::vector<std::uint8_t> TwainSession::NativeImage(TW_UINT16* rc)
{
    TW_UINT32 handle = 0;
    const TW_UINT16 code = ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
    if (rc)
        *rc = code;
    if (code != TWRC_XFERDONE || !handle)
        return {};
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(handle));
    // Copies the whole allocation, whose size may be rounded up beyond the image, before the
    // handle is freed.
    std::vector<std::uint8_t> dib(bytes, bytes + GlobalSize(handle));
    GlobalUnlock(handle);
    GlobalFree(handle);
    return dib;
}

std::vector<std::uint8_t> TwainSession::FileImage(const std::string& path, TW_UINT16* rc)
{
    TW_SETUPFILEXFER setup {};
    // The last byte stays zero from the initialiser, because strncpy does not terminate a name
    // that fills the field. The path has to fit, or the source is given a shortened one.
    std::strncpy(setup.FileName, path.c_str(), sizeof(setup.FileName) - 1);
    setup.Format = TWFF_BMP;
    TW_UINT16 code = ToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
    if (code == TWRC_SUCCESS)
        code = ToSource(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
    if (rc)
        *rc = code;
    if (code != TWRC_XFERDONE)
        return {};
    std::ifstream file(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TwainSession::Strips TwainSession::MemoryImage(TW_UINT32 length)
{
    Strips result;
    result.rc = ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &result.info);
    if (result.rc != TWRC_SUCCESS)
        return result;
    TW_SETUPMEMXFER setup {};
    result.rc = ToSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
    if (result.rc != TWRC_SUCCESS)
        return result;
    if (length == 0)
        length = setup.Preferred;
    // Guard bytes behind the buffer show a strip that overruns it.
    std::vector<std::uint8_t> buffer(length + 64, 0xA5);
    // The limit stops a source that never reports the last strip; rc is then still TWRC_SUCCESS
    // instead of TWRC_XFERDONE.
    for (int strip = 0; strip < 100000; ++strip) {
        TW_IMAGEMEMXFER memory {};
        memory.Memory = TW_MEMORY { TWMF_APPOWNS | TWMF_POINTER, length, buffer.data() };
        result.rc = ToSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &memory);
        if (result.rc != TWRC_SUCCESS && result.rc != TWRC_XFERDONE)
            break;
        for (std::size_t i = length; i < buffer.size(); ++i) {
            if (buffer[i] != 0xA5) {
                // A code of this helper's own, telling an overrun from the source's answers.
                result.rc = 0xDEAD;
                return result;
            }
        }
        // The record's memory pointer leads into the local buffer, which is gone on return; only
        // its numbers are of use to the caller.
        result.strips.push_back(memory);
        // Copies no more than the buffer holds, whatever the source claims: with a length of 100
        // and 120 bytes reported, 100 are added.
        result.rows.insert(result.rows.end(), buffer.begin(),
            buffer.begin() + std::min<TW_UINT32>(TW_UINT32(memory.BytesWritten), length));
        if (result.rc == TWRC_XFERDONE)
            break;
    }
    return result;
}

TW_UINT16 TwainSession::OpenAndNegotiate(TW_UINT16 mechanism, bool feeder)
{
    // Each step runs only if the one before succeeded. Nothing is closed again on failure; that is
    // left to the caller.
    TW_UINT16 rc = OpenDSM();
    if (rc == TWRC_SUCCESS)
        rc = OpenDS();
    if (rc == TWRC_SUCCESS)
        rc = SetCapability(ICAP_XFERMECH, TWTY_UINT16, mechanism);
    if (rc == TWRC_SUCCESS && feeder)
        rc = SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, 1);
    if (rc == TWRC_SUCCESS && feeder)
        rc = SetCapability(CAP_AUTOFEED, TWTY_BOOL, 1);
    return rc;
}

TW_UINT16 TwainSession::CloseAll()
{
    const TW_UINT16 disabled = Disable();
    const TW_UINT16 closed = CloseDS();
    const TW_UINT16 left = CloseDSM();
    for (const TW_UINT16 rc : { disabled, closed, left })
        if (rc != TWRC_SUCCESS)
            return rc;
    return TWRC_SUCCESS;
}
