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
    std::shared_ptr<asio::steady_timer> timer;
    std::uint64_t seen = 0;
    bool start = false;
    std::optional<bool> last;
    {
        std::lock_guard lock(mutex_);
        start = !in_flight_ && (!checked_at_ || now - *checked_at_ >= fresh_for_);
        if (start) in_flight_ = true;
        if (checked_at_) {
            last = ok_;
        } else {
            seen = generation_;
            timer = std::make_shared<asio::steady_timer>(executor, now + answer_within_);
            waiters_.push_back(timer);
        }
    }
    if (start) asio::co_spawn(executor, run_check(), asio::detached);
    // A result exists: it is the answer, while a stale one is refreshed behind it.
    if (last) co_return *last;
    std::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(mutex_);
    std::erase(waiters_, timer);
    co_return generation_ > seen&& ok_;
}

asio::awaitable<void> HealthProbe::run_check() {
    auto executor = co_await asio::this_coro::executor;
    std::uint64_t started_at_generation = 0;
    {
        std::lock_guard lock(mutex_);
        started_at_generation = generation_;
    }
    // A check that takes longer than a request may wait counts as a failure when its time is up, so a frozen
    // database shows as unhealthy within that time; its own result still counts when it comes.
    auto bound = std::make_shared<asio::steady_timer>(executor, std::chrono::steady_clock::now() + answer_within_);
    bound->async_wait([this, bound, started_at_generation](std::error_code error) {
        if (!error) record(false, started_at_generation, /*ends_check=*/false);
    });
    auto result = co_await jobs_.run([this] { return check_(); });
    bound->cancel();
    record(result.has_value(), std::nullopt, /*ends_check=*/true);
}

// NOLINTEND(clang-analyzer-core.CallAndMessage)

void HealthProbe::record(bool ok, std::optional<std::uint64_t> only_if_generation, bool ends_check) {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (ends_check) in_flight_ = false;
        if (only_if_generation && generation_ != *only_if_generation) return;
        ok_ = ok;
        checked_at_ = std::chrono::steady_clock::now();
        ++generation_;
        waiters.swap(waiters_);
    }
    // Each timer belongs to its waiter's event loop, so the wake-up is handed to that loop.
    for (auto& waiter : waiters) {
        asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
    }
}

}  // namespace ostrel::hub
