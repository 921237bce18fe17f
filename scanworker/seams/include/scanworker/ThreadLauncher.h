#pragma once

// Workers on a thread of the caller's process, serving a SANE table of the
// caller's: for tests and fuzzers only, which put a device of their own
// making behind the worker's protocol.

#include "scanworker/WorkerClient.h"
#include "worker/SaneApi.h"

#include <memory>
#include <string>

namespace dsm {

std::unique_ptr<WorkerLauncher> ThreadLauncher(const SaneApi& api, std::string spoolFolder);

} // namespace dsm
