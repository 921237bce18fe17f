#pragma once

// What the client's files share: the link to one running worker, and the
// words its owner is told when a worker fails.

#include "scanworker/WorkerClient.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace dsm {

struct WorkerClient::Link {
    int fd = -1;
    std::unique_ptr<WorkerProcess> process;
    std::thread reader;
    // Being stopped on purpose: what its end leaves undone is not reported.
    std::atomic<bool> quiet { false };
    // Ended by force: the reader ends the link then, rather than at the end
    // of the stream, which a helper that inherited the socket holds off.
    std::atomic<bool> killed { false };
    // Under the worker's lock.
    bool ended = false;
    std::string killedBecause;
    // Ended for what it sent: nothing more it sends is taken.
    bool broken = false;
    // Opens and applies sent and not yet answered: the worker answers in
    // order, so only the answer to the last one sent is the one awaited.
    int optionsUnanswered = 0;
};

namespace client {
// What the source says when the worker is gone; the reason follows.
constexpr const char* kConnectionLost = "与扫描仪的连接中断";
// As SANE words a cancelled scan.
constexpr const char* kCancelled = "扫描已取消：Operation was cancelled";
// A worker that sent what it never would.
constexpr const char* kUnreadable = "扫描程序的应答无法识别";

// Not std::to_string: its digit table is a unique symbol, and a library with
// one is never unloaded.
std::string Number(long long value);
} // namespace client

} // namespace dsm
