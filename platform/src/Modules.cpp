#include "platform/Modules.h"

#include "platform/HandleTable.h"
#include "platform/SystemLibraryPath.h"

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

HandleTable<Module>& Modules()
{
    static HandleTable<Module>& table = HandleTable<Module>::Make(0x00400000);
    return table;
}

std::mutex folderLock;
std::string dllDirectory;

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
// module handle stands for each dlopen handle; dlopen counted this load too,
// and FreeLibrary gives back one each.
HMODULE Register(void* library)
{
    return Modules().FindOrAdd([library](const Module& m) { return m.library == library; },
        [](HMODULE, Module& m) { ++m.references; },
        [library] {
            return Module { library, 1 };
        });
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
        std::lock_guard lock(folderLock);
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
        // Not dlopen from here: it would search this library's run path too.
        if (!found)
            library = OpenOnSystemLibraryPath(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!library)
        return 0;
    return Register(library);
}

FARPROC GetProcAddress(HMODULE module, const char* name)
{
    if (!name)
        return nullptr;
    void* entry = Modules().With(
        module, static_cast<void*>(nullptr), [name](Module& m) { return dlsym(m.library, name); });
    return reinterpret_cast<FARPROC>(entry);
}

BOOL FreeLibrary(HMODULE module)
{
    void* library = nullptr;
    const bool alive = Modules().Update(module, [&library](Module& m) {
        library = m.library;
        return --m.references == 0;
    });
    if (!alive)
        return 0;
    // Its finalisers may call back in here.
    dlclose(library);
    return 1;
}

BOOL SetDllDirectory(const char* folder)
{
    std::lock_guard lock(folderLock);
    dllDirectory = folder ? folder : "";
    return 1;
}
