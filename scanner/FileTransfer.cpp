// File transfer: the source writes each image into a bitmap file that is
// read back into a DIB block.

#include "scanner/UlvoTwain.h"

#include "platform/Files.h"
#include "platform/GlobalMemory.h"
#include "platform/WinBitmap.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {
// Runs a file transfer: for each image it settles on a BMP file name, creates the file, gives the
// source the name and asks for the transfer. A finished file is turned by ReadDibFile into a block
// that starts at the information header, and FireCapture takes that block over. EndTransfer
// refreshes the pending count after a pass, and MoreImages uses it to decide on another. When the
// count reaches 0 the session is closed before the capture event is raised.
constexpr const char* kFileCreateFailed = "Unable to create file for file transfer";
constexpr const char* kSetupFileFailed = "DG_CONTROL/DAT_SETUPFILEXFER/MSG_SET";
// Read chunk of the working file.
constexpr UINT kFileChunk = 32768;
} // namespace

// Returns an unlocked block that the caller owns, or 0 when the file cannot be opened, is too
// short or no memory is had.
HGLOBAL TUlvoTwain::ReadDibFile(const char* name)
{
    OFSTRUCT of {};
    const HFILE file = OpenFile(name, &of, OF_READ);
    if (file == HFILE_ERROR)
        return 0;
    // Closes the file on each return below, early ones included.
    struct Closer {
        HFILE file;
        ~Closer() { _lclose(file); }
    } closer { file };

    const DWORD length = GetFileSize(file, nullptr);
    BITMAPFILEHEADER fileHeader {};
    _lread(file, &fileHeader, sizeof(fileHeader));
    const DWORD declared = fileHeader.bfSize;
    // The size stated in the header wins over the real length; the length serves just when bfSize
    // is 0.
    const DWORD size = declared != 0 ? declared : length;
    // Too short for a file header and an information header: no image.
    if (size == INVALID_FILE_SIZE || size < sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER))
        return 0;
    OwnedBlock block(size);
    LockedBlock locked(block.Get());
    if (!locked)
        return 0;
    // What a short file lacks stays zero.
    std::size_t done = 0;
    // The read above moved past the 14-byte file header, so the block begins with the information
    // header. For a size of 70054, 70040 bytes are wanted, in chunks of 32768, 32768 and 4504.
    const std::size_t wanted = size - sizeof(BITMAPFILEHEADER);
    while (done < wanted) {
        const UINT chunk = static_cast<UINT>(std::min<std::size_t>(kFileChunk, wanted - done));
        _lread(file, locked.Bytes() + done, chunk);
        done += chunk;
    }
    locked.Unlock();
    return block.Release();
}

void TUlvoTwain::DoFileTransfer()
{
    TW_PENDINGXFERS pending {};
    TW_SETUPFILEXFER query {};
    TW_SETUPFILEXFER setup {};
    TW_UINT16 code = TWRC_SUCCESS;
    int passes = 0;
    bool ended = true;
    do {
        ++passes;
        std::string name;
        const TOnFileNameNeeded ask = OnFileNameNeeded;
        if (ask)
            ask(this, name);
        if (!name.empty()) {
            // A longer name, cut to fit, would make some other file.
            if (name.size() >= sizeof(setup.FileName) || name.find('\0') != std::string::npos) {
                ReportError(kFileCreateFailed, false);
                return;
            }
            std::memset(setup.FileName, 0, sizeof(setup.FileName));
            std::memcpy(setup.FileName, name.data(), name.size());
        } else {
            // Without a name from the handler, the source's own current file name is used.
            CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &query);
            const std::size_t used = strnlen(query.FileName, sizeof(query.FileName) - 1);
            std::memset(setup.FileName, 0, sizeof(setup.FileName));
            std::memcpy(setup.FileName, query.FileName, used);
        }
        setup.Format = TWFF_BMP;
        setup.VRefNum = 0;

        OFSTRUCT of {};
        // Creating the file first finds an unusable name before the source is involved, and
        // empties a file left from an earlier pass. It is closed again so that the source can open
        // it.
        const HFILE created = OpenFile(setup.FileName, &of, OF_CREATE);
        if (created == HFILE_ERROR) {
            ReportError(kFileCreateFailed, false);
            return;
        }
        _lclose(created);

        code = CallDSM(&AppIdentity, &SourceIdentity, DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
        if (code != TWRC_SUCCESS)
            ReportError(kSetupFileFailed, false);
        else
            code = CallDSM(&AppIdentity, &SourceIdentity, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);

        if (code == TWRC_XFERDONE) {
            // Read before the next pass, which may create a file of the same name and so empty
            // this one.
            OwnedBlock dib = OwnedBlock::Adopt(ReadDibFile(setup.FileName));
            ended = EndTransfer(pending, EndXferText::spaced);
            // Closed ahead of the event, so that a handler calling Acquire finds no session open;
            // with a count of 0 MoreImages then ends this loop without touching the new one.
            if (pending.Count == 0)
                CloseSession();
            FireCapture(dib.Release());
        } else {
            ended = EndTransfer(pending, EndXferText::compact);
            if (pending.Count == 0)
                CloseSession();
            FireCapture(0);
        }
    } while (code != TWRC_FAILURE && MoreImages(pending, passes, ended));
}
