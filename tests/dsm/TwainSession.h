#pragma once

// An application's side of a TWAIN session, for driving a manager straight
// through its entry: identities, a window that collects what the source
// posts, and short forms of the calls.

#include "platform/GlobalMemory.h"
#include "platform/WinApi.h"
#include "platform/WinMessage.h"
#include "twain/TwainTypes.h"

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TwainSession {
public:
    using Entry = std::function<TW_UINT16(
        pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)>;

    explicit TwainSession(Entry entry);
    ~TwainSession();

    TW_UINT16 Raw(
        pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
    {
        return entry_(origin, dest, dg, dat, msg, data);
    }
    TW_UINT16 ToManager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 ToSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    // The condition codes, read with DAT_STATUS.
    TW_UINT16 ManagerCondition();
    TW_UINT16 SourceCondition();

    TW_UINT16 OpenDSM();
    TW_UINT16 CloseDSM();
    TW_UINT16 OpenDS();
    TW_UINT16 CloseDS();
    // MSG_SET of a one-value capability.
    TW_UINT16 SetCapability(TW_UINT16 cap, TW_UINT16 itemType, TW_UINT32 value);
    // MSG_GETCURRENT (or another query) of a one-value capability; the Item,
    // or -1 when refused.
    std::int64_t GetCapability(TW_UINT16 cap, TW_UINT16 msg = MSG_GETCURRENT);
    TW_UINT16 Enable(bool showUI);
    TW_UINT16 Disable();
    // Opens the manager and the source and sets the transfer mechanism (and
    // with `feeder`, the feeder and automatic feeding); the first code that
    // is not TWRC_SUCCESS, or TWRC_SUCCESS.
    TW_UINT16 OpenAndNegotiate(TW_UINT16 mechanism, bool feeder);
    // Disables, closes the source and the manager, each tried whatever the
    // one before gave; the first code that is not TWRC_SUCCESS, or
    // TWRC_SUCCESS.
    TW_UINT16 CloseAll();
    // Waits until the source has posted to the window, offers the message
    // back and returns what the source made of it (MSG_NULL on time-out).
    TW_UINT16 WaitForSource(int milliseconds = 60000);
    TW_UINT16 EndXfer(TW_UINT16& count);
    // The whole image by native transfer, as a packed DIB's bytes; empty
    // when the transfer did not give one. `rc` gets the transfer's code.
    std::vector<std::uint8_t> NativeImage(TW_UINT16* rc = nullptr);

    // The whole image by file transfer into `path`, read back from the
    // Windows bitmap file written there.
    std::vector<std::uint8_t> FileImage(const std::string& path, TW_UINT16* rc = nullptr);
    // The whole image by memory transfer in strips of at most `length`
    // bytes (the source's preferred size when 0), as red, green, blue rows.
    struct Strips {
        TW_IMAGEINFO info {};
        std::vector<TW_IMAGEMEMXFER> strips;
        std::vector<std::uint8_t> rows; // as delivered, top row first
        TW_UINT16 rc = 0;
    };
    Strips MemoryImage(TW_UINT32 length = 0);

    TW_IDENTITY app {};
    TW_IDENTITY source {};
    HWND window = 0;
    std::vector<MSG> posted;

private:
    Entry entry_;
    std::unique_ptr<QObject> owner_;
};
