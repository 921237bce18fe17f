// picmerge-scan-worker: the one process that loads SANE and its backends,
// started by the data source with its end of a socket pair. A backend that
// hangs, spins or aborts takes only this process with it.
#include "worker/SaneApi.h"
#include "worker/WorkerServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

// SANE's thread helper lets a backend's reader thread be cancelled at any
// instruction, and cancels the test device's after the last bytes of every
// page. One cancelled inside free() left the allocator locked, and the worker
// then waited for ever to join it. In this process a thread is cancelled only
// where it waits (a read, a write, a sleep: every reader waits there), so it
// never holds the allocator's or any other lock when it goes.
extern "C" int pthread_setcanceltype(int type, int* old)
{
    using Real = int (*)(int, int*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_setcanceltype"));
    if (!real)
        return ENOSYS;
    return real(type == PTHREAD_CANCEL_ASYNCHRONOUS ? PTHREAD_CANCEL_DEFERRED : type, old);
}

namespace {
int Usage()
{
    std::fprintf(stderr,
        "picmerge-scan-worker: started by the picture merge tool's scanner library, not by hand\n"
        "usage: picmerge-scan-worker --socket=FD --parent=PID --spool=FOLDER\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    int socket = -1;
    long parent = -1;
    std::string spool;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--socket=", 0) == 0)
            socket = std::atoi(arg.c_str() + 9);
        else if (arg.rfind("--parent=", 0) == 0)
            parent = std::atol(arg.c_str() + 9);
        else if (arg.rfind("--spool=", 0) == 0)
            spool = arg.substr(8);
        else
            return Usage();
    }
    int type = 0;
    socklen_t size = sizeof type;
    if (socket < 0 || parent <= 0 || spool.empty()
        || getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET)
        return Usage();
    // A helper a backend starts never holds the link to the source open.
    fcntl(socket, F_SETFD, FD_CLOEXEC);
    // Gone with the program, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(parent))
        return 1;
    // A backend writing to a connection that has dropped gets EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = dsm::ServeWorker(socket, dsm::RealSane(), spool, true);
    // Nothing is left to do once SANE has let go; ending here skips exit
    // handlers (a sanitizer's leak check among them) that would only keep
    // the source waiting, and then have the worker killed halfway.
    std::fflush(nullptr);
    _exit(status);
}
