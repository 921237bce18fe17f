#include "platform/SystemLibraryPath.h"

#include <dlfcn.h>

// Never inlined into a caller elsewhere, and built without tail calls (see
// CMakeLists.txt): the dynamic loader takes the run path of the library that
// dlopen returns to.
__attribute__((noinline)) void* OpenOnSystemLibraryPath(const char* file, int flags)
{
    return dlopen(file, flags);
}
