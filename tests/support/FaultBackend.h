#pragma once

// The pmfault backend (a SANE backend that fails on purpose, see
// PmFaultBackend.cpp) in a private SANE configuration folder: dll.conf names
// only pmfault, pmfault.conf says how it fails. libsane's dll backend finds
// libsane-pmfault.so.1 through LD_LIBRARY_PATH, which it reads each time it
// loads a backend, so UseFaultBackendLibrary() works for this process and
// every process it starts.

#include <cstdint>
#include <string>

class FaultBackend {
public:
    // Makes the folder (mkdtemp under TMPDIR) with dll.conf and `conf` as
    // pmfault.conf.
    explicit FaultBackend(const std::string& conf = {});
    // Removes the folder and everything in it.
    ~FaultBackend();
    FaultBackend(const FaultBackend&) = delete;
    FaultBackend& operator=(const FaultBackend&) = delete;

    // The folder to give as SANE_CONFIG_DIR.
    const std::string& ConfigDir() const { return dir_; }
    // Writes pmfault.conf again; read at the next sane_init.
    void Configure(const std::string& conf) const;

private:
    std::string dir_;
};

// The folder the build puts libsane-pmfault.so.1 in.
const char* FaultBackendFolder();
// Puts that folder first in LD_LIBRARY_PATH (once) for this process and
// those it starts.
void UseFaultBackendLibrary();
// "LD_LIBRARY_PATH=..." with the folder first, for a child's environment.
std::string FaultBackendLibraryPathSetting();
// Every pixel of page `page` (from 1) of a batch.
std::uint8_t FaultPagePixel(int page);
