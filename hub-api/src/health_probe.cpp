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
    auto now = std::chrono::steady_clock::now();
    auto timer = std::make_shared<asio::steady_timer>(executor, now + answer_within_);
    std::uint64_t seen = 0;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (checked_at_ && now - *checked_at_ < fresh_for_) co_return ok_;
        seen = generation_;
        start = !in_flight_;
        in_flight_ = true;
        waiters_.push_back(timer);
    }
    if (start) asio::co_spawn(executor, run_check(), asio::detached);
    std::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(mutex_);
    std::erase(waiters_, timer);
    co_return generation_ > seen&& ok_;
}

asio::awaitable<void> HealthProbe::run_check() {
    auto result = co_await jobs_.run([this] { return check_(); });
    finish(result.has_value());
}

// NOLINTEND(clang-analyzer-core.CallAndMessage)

void HealthProbe::finish(bool ok) {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(mutex_);
        ok_ = ok;
        checked_at_ = std::chrono::steady_clock::now();
        in_flight_ = false;
        ++generation_;
        waiters.swap(waiters_);
    }
    // Each timer belongs to its waiter's event loop, so the wake-up is handed to that loop.
    for (auto& waiter : waiters) {
        asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
    }
}

}  // namespace ostrel::hub
