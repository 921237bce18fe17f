#pragma once

// dlopen of a plain file name, searched for on the system's library path
// alone (LD_LIBRARY_PATH, the loader's cache, the system folders).
//
// A plain name given to dlopen is also looked up on the run path of the
// library that calls it, and under a sanitizer on the sanitizer's instead,
// so the same search found different files in different builds. This lives
// in platform_core, which is built without a run path, so that the search is
// the system's in every build. Null when nothing loads.
void* OpenOnSystemLibraryPath(const char* file, int flags);
