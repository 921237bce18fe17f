#pragma once

#include "worker/SaneApi.h"

#include <string>

namespace dsm {

// The scanning worker's side of the socket: answers the source's requests
// with every SANE call made here, spooling pages into `spoolFolder`, until
// told to quit or the source is gone. In a worker process of its own
// (`ownProcess`), a SANE call that does not return in time when quitting
// ends the process instead of keeping it. The socket stays open.
int ServeWorker(int socket, const SaneApi& api, const std::string& spoolFolder, bool ownProcess);

} // namespace dsm
