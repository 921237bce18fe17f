/* Preloaded into picmerge-cli by a test: standard error passes for a
   terminal, so that what the program shows on one can be read from a file,
   without a pseudo-terminal (which a container or chroot may lack). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>

int isatty(int fd)
{
    if (fd == STDERR_FILENO)
        return 1;
    int (*next)(int) = 0;
    /* dlsym gives an object pointer; copied bit for bit into a function's. */
    *(void**)&next = dlsym(RTLD_NEXT, "isatty");
    return next ? next(fd) : 0;
}
