// picmerge-scan-worker: the one process that loads SANE and its backends,
// started by the data source with its end of a socket pair. A backend that
// hangs, spins or aborts takes only this process with it.
#include "worker/SaneApi.h"
#include "worker/WorkerServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // Blocks of a page or more are mapped on their own, never carved from an
    // arena. SANE's thread helper cancels a backend's reader thread at any
    // instruction (the test device's, after the last bytes of every page);
    // one cancelled inside free() left its arena locked, and the worker then
    // waited for ever to join it. Freeing a mapped block takes no lock.
    mallopt(M_MMAP_THRESHOLD, 4096);
    const int status = dsm::ServeWorker(socket, dsm::RealSane(), spool, true);
    // Nothing is left to do once SANE has let go; ending here skips exit
    // handlers (a sanitizer's leak check among them) that would only keep
    // the source waiting, and then have the worker killed halfway.
    std::fflush(nullptr);
    _exit(status);
}
