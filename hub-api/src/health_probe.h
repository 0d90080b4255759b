#pragma once
// The database check behind GET /api/health. An answer is never older than `fresh_for`: a request answers the
// last result only when its check started less than `fresh_for` ago; otherwise it waits for a check, joining the
// one in flight or starting one. Requests share that one check, so a flood costs the database at most one
// check at a time and one per `fresh_for`, however many requests come.
//
// A request waits at most `answer_within` from the start of the check it waits for; a check still unanswered
// then means the database is not answering, and every request answers so at once until the check ends (no
// second check piles onto the hung one; the database call keeps its own time limit).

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
    using Clock = std::chrono::steady_clock;

    HealthProbe(BlockingJobs& jobs, Check check, std::chrono::milliseconds fresh_for = std::chrono::milliseconds(1000),
                std::chrono::milliseconds answer_within = std::chrono::milliseconds(1000))
        : jobs_(jobs), check_(std::move(check)), fresh_for_(fresh_for), answer_within_(answer_within) {}

    // Whether the database answered a check that started at most `fresh_for` before this call, waiting for one
    // when needed (at most `answer_within` from that check's start).
    asio::awaitable<bool> healthy();

private:
    struct Outcome {
        bool ok = false;
        Clock::time_point started;  // what the result tells of: the database as it was from then on
    };

    asio::awaitable<void> run_check(Clock::time_point started);
    void record(Outcome outcome);

    BlockingJobs& jobs_;
    Check check_;
    std::chrono::milliseconds fresh_for_;
    std::chrono::milliseconds answer_within_;

    std::mutex mutex_;
    std::optional<Outcome> last_;
    std::optional<Clock::time_point> in_flight_since_;
    std::uint64_t finished_ = 0;  // counts finished checks
    std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace ostrel::hub
