/*
 * Makes a scan fail from a chosen page on: the sane_start defined here is called in place of
 * libsane's, counts page starts, and at the chosen one sets the device's read-return-value option
 * before passing the call on.
 */
#include "SaneFault.h"

#include <sane/sane.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <vector>

namespace {
std::mutex lock;
int failFrom = 0;
int started = 0;
std::string failStatus;

void SetReadReturnValue(SANE_Handle handle, const std::string& value)
{
    // Option 0 holds the option count, so the search starts at 1.
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, i);
        if (!d)
            return;
        if (d->name && std::strcmp(d->name, "read-return-value") == 0 && d->size > 0) {
            std::vector<char> buffer(static_cast<std::size_t>(d->size) + 1, '\0');
            // The buffer is zeroed and the last byte left alone, so a long value is cut but still
            // terminated.
            std::strncpy(buffer.data(), value.c_str(), static_cast<std::size_t>(d->size) - 1);
            sane_control_option(handle, i, SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
            return;
        }
    }
}
} // namespace

void FailTestDeviceFromPage(int page, const char* status)
{
    std::lock_guard guard(lock);
    failFrom = page;
    started = 0;
    failStatus = status;
}

void StopFailingTestDevice()
{
    std::lock_guard guard(lock);
    failFrom = 0;
    started = 0;
}

// Stands in for libsane's own, which it calls.
extern "C" SANE_Status sane_start(SANE_Handle handle)
{
    using Start = SANE_Status (*)(SANE_Handle);
    // RTLD_NEXT finds the definition after this one; looking it up the default way could call
    // itself.
    static const auto real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "sane_start"));
    {
        std::lock_guard guard(lock);
        // With failFrom 3, starts 1 and 2 pass untouched and the third sets the option; at 0
        // nothing is counted.
        if (failFrom > 0 && ++started == failFrom)
            SetReadReturnValue(handle, failStatus);
    }
    return real(handle);
}
