#pragma once

// A batch of pages as the worker reports it: how far it has come, and what
// it ended with.

#include "scanworker/Page.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dsm {

// A batch's number: its owner's, given when it starts, and told back with
// each of its pages and its end.
using BatchId = std::uint32_t;

// How far a batch has come: the page in progress (from 1) and how much of it
// is read, in thousandths (-1 when the device does not say how long it is).
struct ScanProgress {
    int page = 0;
    int permille = 0;
    // Bytes the device has sent in this batch: what shows it is alive.
    std::uint64_t bytes = 0;
};

// A finished batch: the pages spooled, in order, and why it ended early.
struct BatchResult {
    std::vector<Page> pages;
    std::optional<std::string> error;
    bool cancelled = false;
};

// The last batch's result, kept until it is taken by the batch's number;
// whoever holds it guards it with a lock of its own.
class BatchOutcome {
public:
    void Put(BatchId batch, BatchResult result)
    {
        batch_ = batch;
        result_ = std::move(result);
    }
    void Clear() { result_.reset(); }
    // The result of `batch`, once; none for another batch (an older one is
    // dropped when a newer one is put).
    std::optional<BatchResult> Take(BatchId batch)
    {
        if (!result_ || batch_ != batch)
            return std::nullopt;
        std::optional<BatchResult> taken = std::move(result_);
        result_.reset();
        return taken;
    }

private:
    std::optional<BatchResult> result_;
    BatchId batch_ = 0;
};

} // namespace dsm
