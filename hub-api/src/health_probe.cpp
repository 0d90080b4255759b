#include "health_probe.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

namespace ostrel::hub {

// The static analyser follows Asio's awaitable frames into paths that cannot happen and reports an uninitialised
// call inside them; the coroutines below are where it starts those paths.
// NOLINTBEGIN(clang-analyzer-core.CallAndMessage)
asio::awaitable<bool> HealthProbe::healthy() {
    auto executor = co_await asio::this_coro::executor;
    auto now = Clock::now();
    std::shared_ptr<asio::steady_timer> timer;
    std::uint64_t seen = 0;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (last_ && now - last_->started < fresh_for_) co_return last_->ok;
        if (!in_flight_since_) {
            in_flight_since_ = now;
            start = true;
        }
        // Joining a check that has gone unanswered past its time answers at once: as of now, the database does
        // not answer.
        seen = finished_;
        timer = std::make_shared<asio::steady_timer>(executor, *in_flight_since_ + answer_within_);
        waiters_.push_back(timer);
    }
    if (start) asio::co_spawn(executor, run_check(now), asio::detached);
    std::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(mutex_);
    std::erase(waiters_, timer);
    // Woken by the check's end, or by its time running out first.
    co_return finished_ > seen&& last_ && last_->ok;
}

asio::awaitable<void> HealthProbe::run_check(Clock::time_point started) {
    auto result = co_await jobs_.run([this] { return check_(); });
    record(Outcome{.ok = result.has_value(), .started = started});
}

// NOLINTEND(clang-analyzer-core.CallAndMessage)

void HealthProbe::record(Outcome outcome) {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(mutex_);
        last_ = outcome;
        in_flight_since_.reset();
        ++finished_;
        waiters.swap(waiters_);
    }
    // Each timer belongs to its waiter's event loop, so the wake-up is handed to that loop.
    for (auto& waiter : waiters) {
        asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
    }
}

}  // namespace ostrel::hub
