#pragma once
// The database check behind GET /api/health. Requests answer the last result at once; when it is older than
// `fresh_for`, the request that notices starts one check in the background (never more than one at a time), so
// no request waits for the database once there is a result. Only before the first result does a request wait,
// at most `answer_within`. A check that has not finished within `answer_within` counts as a failure from then
// on, so a frozen database shows as unhealthy promptly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "blocking_jobs.h"

namespace ostrel::hub {

class HealthProbe {
public:
    using Check = std::function<Result<void>()>;  // blocking; runs on the jobs' threads

    HealthProbe(BlockingJobs& jobs, Check check, std::chrono::milliseconds fresh_for = std::chrono::milliseconds(250),
                std::chrono::milliseconds answer_within = std::chrono::milliseconds(1000))
        : jobs_(jobs), check_(std::move(check)), fresh_for_(fresh_for), answer_within_(answer_within) {}

    // Whether the database answered the last check (or the first one, which this call may wait for).
    asio::awaitable<bool> healthy();

private:
    asio::awaitable<void> run_check();
    // Records a result; with `only_if_generation`, only when no other result came since that generation.
    // `ends_check`: the check in flight has ended.
    void record(bool ok, std::optional<std::uint64_t> only_if_generation, bool ends_check);

    BlockingJobs& jobs_;
    Check check_;
    std::chrono::milliseconds fresh_for_;
    std::chrono::milliseconds answer_within_;

    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> checked_at_;
    bool ok_ = false;
    bool in_flight_ = false;
    std::uint64_t generation_ = 0;  // counts finished checks
    std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace ostrel::hub
