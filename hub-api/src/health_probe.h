#pragma once
// The database check behind GET /api/health, shared by every request within a short window: one check runs at
// a time, requests that arrive while it runs wait for its result, and a result is reused for `fresh_for`.
// A request never waits longer than `answer_within`; a check that has not finished by then counts as a failure,
// so health answers 503 promptly even when the database is frozen.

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

    // Whether the database answered a check that finished within the window (or the one this call waited for).
    asio::awaitable<bool> healthy();

private:
    asio::awaitable<void> run_check();
    void finish(bool ok);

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
