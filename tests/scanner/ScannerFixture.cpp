/*
 * Sets up a form with a recording window procedure, a scanner component on it and a scripted
 * manager in place of a real one, and checks after each test that nothing leaked. Messages,
 * captures and error reports are recorded as they happen, together with the session state at that
 * moment, so tests can examine them afterwards. SetUp takes its resource counts before creating
 * anything, and TearDown destroys the form before comparing them.
 */
#include "ScannerFixture.h"

#include "platform/Bitmap.h"
#include "platform/Component.h"
#include "platform/Gdi.h"
#include "platform/GlobalMemory.h"
#include "platform/Modules.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <iostream>

// Loads the scripted manager once and returns the state it shares with the tests. The library is
// never closed here, so the state outlives the component's own loading and freeing of it. Without
// it no test could run, hence the abort.
scripted::State& ScriptedManager()
{
    static scripted::State* const state = [] {
        void* library = dlopen(SCRIPTED_DSM_DIR "/libtwain_32.so", RTLD_NOW | RTLD_LOCAL);
        void* entry = library ? dlsym(library, "ScriptedDsm") : nullptr;
        if (!entry) {
            std::cerr << "scripted manager not loaded: " << dlerror() << '\n';
            std::abort();
        }
        return reinterpret_cast<scripted::State* (*)()>(entry)();
    }();
    return *state;
}

// Serves both as the source that the manager presents and as the value tests compare with.
// Everything not set here is zero.
TW_IDENTITY ScriptedSourceIdentity()
{
    TW_IDENTITY source {};
    source.Id = 7;
    source.Version.MajorNum = 2;
    source.ProtocolMajor = 1;
    source.ProtocolMinor = 9;
    source.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(source.Manufacturer, "Tests");
    std::strcpy(source.ProductFamily, "Scripted");
    std::strcpy(source.ProductName, "Scripted Source");
    return source;
}

void ScannerTest::SetUp()
{
    blocksBefore_ = GlobalBlockCount();
    contextsBefore_ = DeviceContextCount();
    objectsBefore_ = GdiObjectCount();
    dsm.Reset();
    dsm.source = ScriptedSourceIdentity();
    // Lets the component find the scripted manager when it loads the library by name.
    SetDllDirectory(SCRIPTED_DSM_DIR);

    form = std::make_unique<TForm>();
    window = form->Handle();
    original = MakeWindowProc([this](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        delivered.push_back({ message, wParam, lParam });
        return kOriginalResult;
    });
    // Installed before the component exists, so that its hook sits on top of this procedure and
    // has to restore it on closing.
    SetWindowLong(window, GWL_WNDPROC, original);

    // The form owns the component and destroys it with itself, which is why nothing deletes it in
    // TearDown.
    twain = new TestTwain(form.get());
    twain->OnErrorMessage = [this](TComponent* sender, const std::string& text) {
        reports.push_back({ text, sender, twain->DSMOpen, twain->DSOpen, twain->DSEnabled, twain->Hooked,
            GetWindowLong(window, GWL_WNDPROC) == original, dsm.calls.size() });
    };
    twain->OnCaptrue = [this](TComponent*, TBitmap* bmp) {
        // The bitmap is copied because tests look at it after the event has returned. A null
        // pointer is kept apart by the first field.
        captures.push_back({ bmp == nullptr, bmp ? *bmp : TBitmap(), twain->DSMOpen, dsm.calls.size() });
    };
}

void ScannerTest::TearDown()
{
    // Takes the component with it, including any session a test left open, so this must come
    // before the counts.
    form.reset();
    SetDllDirectory(nullptr);
    pixelmemory::SetCeiling(0);
    captures.clear();
    // Every container and block of the session has been freed, every
    // device context released and every palette and bitmap deleted.
    EXPECT_EQ(GlobalBlockCount(), blocksBefore_);
    EXPECT_EQ(DeviceContextCount(), contextsBefore_);
    EXPECT_EQ(GdiObjectCount(), objectsBefore_);
}

// Clears the pointer as well. AllClosed reads through it and must not be called afterwards.
void ScannerTest::DestroyTwain()
{
    delete twain;
    twain = nullptr;
}

bool ScannerTest::AllClosed() const
{
    return !twain->DSMOpen && !twain->DSOpen && !twain->DSEnabled && !twain->Hooked && twain->DSMLibrary == 0
        && GetWindowLong(window, GWL_WNDPROC) == original;
}

// Names the calls from index first on without the message offers, whose number depends on how many
// messages the window happened to get.
std::vector<std::string> ScannerTest::NamesFrom(std::size_t first) const
{
    std::vector<std::string> names;
    for (std::size_t i = first; i < dsm.calls.size(); ++i) {
        if (dsm.calls[i].dat != DAT_EVENT)
            names.push_back(dsm.calls[i].Name());
    }
    return names;
}
