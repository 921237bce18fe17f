#pragma once

#include "platform/WinTypes.h"

#include <string>

// Libraries loaded at run time by their Windows-style name.
//
// "NAME.DLL" (or "NAME") is looked up as the file "libname.so", in lower case:
// first in the folder given to SetDllDirectory, if any, then in the folder of
// the running executable, then on the system's library path. A name with a
// "/" in it is a path and is loaded as it stands. Module handles are 32-bit
// values; a bad or released handle fails safely. Any thread may call these.

using FARPROC = void (*)();

// 0 when no such library could be loaded. Loading the same file again gives
// the same handle and must be matched by another FreeLibrary.
HMODULE LoadLibrary(const char* name);
// null for a bad handle or an unknown name.
FARPROC GetProcAddress(HMODULE module, const char* name);
// False for a bad handle.
BOOL FreeLibrary(HMODULE module);
// Null or "" goes back to searching only beside the executable and on the
// system's path. Always true.
BOOL SetDllDirectory(const char* folder);

// The file name that `name` is looked up as ("TWAIN_32.DLL" -> "libtwain_32.so").
std::string ModuleFileName(const std::string& name);
