#include "platform/Modules.h"

#include <algorithm>
#include <cctype>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace {
struct Module {
    void* library = nullptr;
    int references = 0;
};

std::mutex tableLock;
std::unordered_map<HMODULE, Module> modules;
std::string dllDirectory;
HMODULE nextHandle = 0x00400000;

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ExecutableFolder()
{
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : exe.parent_path().string();
}

// dlopen gives the handle it already has for a file loaded before, so one
// module handle stands for each dlopen handle.
HMODULE Register(void* library)
{
    for (auto& [handle, module] : modules) {
        if (module.library == library) {
            ++module.references;
            // dlopen counted this load too; FreeLibrary gives back one each.
            return handle;
        }
    }
    HMODULE handle = 0;
    do {
        handle = nextHandle;
        nextHandle += 4;
        if (nextHandle < 0x00400000)
            nextHandle = 0x00400000;
    } while (modules.contains(handle));
    modules.emplace(handle, Module { library, 1 });
    return handle;
}
} // namespace

std::string ModuleFileName(const std::string& name)
{
    // A Linux name is taken as it stands.
    if (EndsWith(name, ".so") || name.find(".so.") != std::string::npos)
        return name;
    std::string stem = name;
    std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::tolower(c); });
    if (EndsWith(stem, ".dll"))
        stem.resize(stem.size() - 4);
    return "lib" + stem + ".so";
}

HMODULE LoadLibrary(const char* name)
{
    if (!name || !*name)
        return 0;
    const std::string given = name;
    std::string firstFolder;
    {
        std::lock_guard lock(tableLock);
        firstFolder = dllDirectory;
    }

    // dlopen runs the library's initialisers, which may load libraries in
    // turn, so it is called without the table's lock.
    void* library = nullptr;
    if (given.find('/') != std::string::npos) {
        library = dlopen(given.c_str(), RTLD_NOW | RTLD_LOCAL);
    } else {
        const std::string file = ModuleFileName(given);
        bool found = false;
        for (const std::string& folder : { firstFolder, ExecutableFolder() }) {
            if (folder.empty())
                continue;
            const std::filesystem::path path = std::filesystem::path(folder) / file;
            std::error_code error;
            // A file that is there but does not load ends the search, as it
            // does on the original platform.
            if (std::filesystem::is_regular_file(path, error)) {
                library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
                found = true;
                break;
            }
        }
        if (!found)
            library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!library)
        return 0;
    std::lock_guard lock(tableLock);
    return Register(library);
}

FARPROC GetProcAddress(HMODULE module, const char* name)
{
    if (!name)
        return nullptr;
    std::lock_guard lock(tableLock);
    auto it = modules.find(module);
    if (it == modules.end())
        return nullptr;
    return reinterpret_cast<FARPROC>(dlsym(it->second.library, name));
}

BOOL FreeLibrary(HMODULE module)
{
    void* library = nullptr;
    {
        std::lock_guard lock(tableLock);
        auto it = modules.find(module);
        if (it == modules.end())
            return 0;
        library = it->second.library;
        if (--it->second.references == 0)
            modules.erase(it);
    }
    // Its finalisers may call back in here.
    dlclose(library);
    return 1;
}

BOOL SetDllDirectory(const char* folder)
{
    std::lock_guard lock(tableLock);
    dllDirectory = folder ? folder : "";
    return 1;
}
