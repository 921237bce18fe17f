/*
 * Makes a temporary SANE configuration folder that enables the pmfault backend alone, and removes
 * it with the object. Configure rewrites the backend's settings and may be called again during a
 * test. The free functions put the backend's library folder first in the loader's search path, for
 * a child's environment or for this process's own.
 */
#include "support/FaultBackend.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

FaultBackend::FaultBackend(const std::string& conf)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pmfault-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("cannot make a folder like " + pattern);
    dir_ = name.data();
    std::ofstream(dir_ + "/dll.conf") << "pmfault\n";
    Configure(conf);
}

FaultBackend::~FaultBackend()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void FaultBackend::Configure(const std::string& conf) const
{
    std::ofstream(dir_ + "/pmfault.conf") << conf;
}

const char* FaultBackendFolder()
{
    return PMFAULT_BACKEND_DIR;
}

std::string FaultBackendLibraryPathSetting()
{
    const char* old = std::getenv("LD_LIBRARY_PATH");
    std::string value = FaultBackendFolder();
    if (old && *old) {
        const std::string existing = old;
        // A path that already starts with the folder is kept, so repeated calls do not lengthen
        // it.
        if (existing == value || existing.rfind(value + ":", 0) == 0)
            value = existing;
        else
            value += ":" + existing;
    }
    return "LD_LIBRARY_PATH=" + value;
}

void UseFaultBackendLibrary()
{
    const std::string setting = FaultBackendLibraryPathSetting();
    setenv("LD_LIBRARY_PATH", setting.substr(setting.find('=') + 1).c_str(), 1);
}

std::uint8_t FaultPagePixel(int page)
{
    // Page 26 wraps: 260 becomes 4.
    return static_cast<std::uint8_t>((10 * page) % 256);
}
