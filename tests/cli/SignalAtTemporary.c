/* Preloaded into picmerge-cli by a test: the moment a temporary (a name
   ending in .tmp, made with O_EXCL) exists, the thread that made it gets
   SIGTERM, before the call that made it returns. That is the narrowest gap
   between making a temporary and recording its name, hit every time. */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>

typedef int (*OpenFunction)(const char*, int, ...);

static int Open(const char* symbol, const char* path, int flags, int mode)
{
    const OpenFunction next = (OpenFunction)dlsym(RTLD_NEXT, symbol);
    const int fd = next(path, flags, mode);
    const size_t length = path ? strlen(path) : 0;
    if (fd >= 0 && (flags & O_CREAT) && (flags & O_EXCL) && length > 4
        && strcmp(path + length - 4, ".tmp") == 0)
        raise(SIGTERM);
    return fd;
}

int open(const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int mode = (flags & O_CREAT) ? va_arg(rest, int) : 0;
    va_end(rest);
    return Open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int mode = (flags & O_CREAT) ? va_arg(rest, int) : 0;
    va_end(rest);
    return Open("open64", path, flags, mode);
}
