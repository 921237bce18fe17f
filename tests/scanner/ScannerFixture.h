#pragma once

#include "ScriptedDsm.h"
#include "platform/Bitmap.h"
#include "platform/Modules.h"
#include "platform/TestSeams.h"
#include "scanner/UlvoTwain.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

class TForm;

// The scripted manager's state, from the library file that the component
// loads; the library stays loaded for the whole run.
scripted::State& ScriptedManager();

// The component with its inner parts open to the tests.
class TestTwain : public TUlvoTwain {
public:
    using TUlvoTwain::TUlvoTwain;

    using TUlvoTwain::AppIdentity;
    using TUlvoTwain::DSEnabled;
    using TUlvoTwain::DSMEntry;
    using TUlvoTwain::DSMLibrary;
    using TUlvoTwain::DSMOpen;
    using TUlvoTwain::DSOpen;
    using TUlvoTwain::Hooked;
    using TUlvoTwain::ParentHandle;
    using TUlvoTwain::SavedWndProc;
    using TUlvoTwain::SourceIdentity;
    using TUlvoTwain::UserInterface;
    using TUlvoTwain::WndProcThunk;

    using TUlvoTwain::DoFileTransfer;
    using TUlvoTwain::DoMemTransfer;
    using TUlvoTwain::DoNativeTransfer;
    using TUlvoTwain::FireCapture;

    using TUlvoTwain::CloseDS;
    using TUlvoTwain::CloseDSM;
    using TUlvoTwain::DisableDS;
    using TUlvoTwain::EnableDS;
    using TUlvoTwain::OpenDS;
    using TUlvoTwain::OpenDSM;
    using TUlvoTwain::ParentWindowProc;
    using TUlvoTwain::ProcessSourceMessage;
    using TUlvoTwain::ReportError;
    using TUlvoTwain::SetAutoFeed;
    using TUlvoTwain::SetTransferMechanism;
};

// The calls as the scripted manager names them.
inline const std::string kOpenDSM = "DG_CONTROL/DAT_PARENT/MSG_OPENDSM";
inline const std::string kCloseDSM = "DG_CONTROL/DAT_PARENT/MSG_CLOSEDSM";
inline const std::string kOpenDS = "DG_CONTROL/DAT_IDENTITY/MSG_OPENDS";
inline const std::string kCloseDS = "DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS";
inline const std::string kEnableDS = "DG_CONTROL/DAT_USERINTERFACE/MSG_ENABLEDS";
inline const std::string kDisableDS = "DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS";
inline const std::string kCapGet = "DG_CONTROL/DAT_CAPABILITY/MSG_GET";
inline const std::string kCapSet = "DG_CONTROL/DAT_CAPABILITY/MSG_SET";

// The answer to MSG_ENDXFER: this Count, and the code.
inline scripted::Reply Pending(TW_UINT16 count, TW_UINT16 code = TWRC_SUCCESS)
{
    return scripted::Doing([count](const scripted::Call&,
                               TW_MEMREF data) { static_cast<pTW_PENDINGXFERS>(data)->Count = count; },
        code);
}

// The answer to a native transfer: this handle, and the code.
inline scripted::Reply NativeImage(TW_HANDLE dib, TW_UINT16 code = TWRC_XFERDONE)
{
    return scripted::Doing(
        [dib](const scripted::Call&, TW_MEMREF data) { *static_cast<TW_HANDLE*>(data) = dib; }, code);
}

// What a report saw of the component when it was raised.
struct Report {
    std::string text;
    TComponent* sender = nullptr;
    bool dsmOpen = false;
    bool dsOpen = false;
    bool dsEnabled = false;
    bool hooked = false;
    bool procedureRestored = false;
    std::size_t callsSoFar = 0;
};

// What an OnCaptrue handler saw.
struct Capture {
    bool none = false; // bmp was none
    TBitmap bitmap; // a copy of bmp
    bool dsmOpen = false;
    std::size_t callsSoFar = 0;
};

struct Delivered {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A window whose own procedure records what reaches it, a component owned
// by it, and the scripted manager found through SetDllDirectory.
class ScannerTest : public ::testing::Test {
protected:
    static constexpr LRESULT kOriginalResult = 1234;

    void SetUp() override;
    void TearDown() override;

    // Destroys the component now, as its owner would.
    void DestroyTwain();
    // Points the component at a folder with no manager library in it.
    void NoManager() { SetDllDirectory(emptyFolder.path().toUtf8().constData()); }
    bool AllClosed() const;
    std::vector<std::string> Names() const { return dsm.Names(); }
    std::vector<std::string> NamesFrom(std::size_t first) const;

    scripted::State& dsm = ScriptedManager();
    std::unique_ptr<TForm> form;
    HWND window = 0;
    WNDPROC original;
    std::vector<Delivered> delivered;
    TestTwain* twain = nullptr;
    std::vector<Report> reports;
    std::vector<Capture> captures;
    QTemporaryDir emptyFolder;

private:
    std::size_t blocksBefore_ = 0;
    std::size_t contextsBefore_ = 0;
    std::size_t objectsBefore_ = 0;
};

// The identity the scripted source gives itself.
TW_IDENTITY ScriptedSourceIdentity();
