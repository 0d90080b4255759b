#pragma once
// Runs blocking work (database calls) on a pool of its own threads and hands the result back to the waiting
// coroutine on its own event loop, so that no event loop ever blocks. The queue is bounded twice: in length
// (beyond it a job fails at once) and in time (a job that waited too long for a thread fails without running),
// so that a database that stops answering turns into quick errors rather than an ever-growing backlog.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.h"

namespace ostrel::hub {

class BlockingJobs {
public:
    BlockingJobs(std::size_t threads, std::size_t max_queued, std::chrono::milliseconds max_wait)
        : pool_(threads), max_queued_(max_queued), max_wait_(max_wait) {}
    ~BlockingJobs() { join(); }
    BlockingJobs(const BlockingJobs&) = delete;
    BlockingJobs& operator=(const BlockingJobs&) = delete;

    // Runs `work` (returning a Result<T>) on the pool and resumes the caller with its result.
    template <typename Work>
    auto run(Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
        using R = std::invoke_result_t<Work&>;
        if (queued_.fetch_add(1) >= max_queued_) {
            queued_.fetch_sub(1);
            co_return R(fail("the server is too busy to reach its database"));
        }
        auto enqueued = std::chrono::steady_clock::now();
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
            [this, enqueued, work = std::move(work)](auto handler) mutable {
                auto back = asio::get_associated_executor(handler);
                asio::post(pool_,
                           [this, enqueued, back, work = std::move(work), handler = std::move(handler)]() mutable {
                               queued_.fetch_sub(1);
                               R result = std::chrono::steady_clock::now() - enqueued > max_wait_
                                              ? R(fail("no database worker was free in time"))
                                              : work();
                               asio::post(back, [handler = std::move(handler), result = std::move(result)]() mutable {
                                   std::move(handler)(std::move(result));
                               });
                           });
            },
            asio::use_awaitable);
    }

    // Waits for the running jobs to end; jobs not yet started are dropped.
    void join() {
        pool_.stop();
        pool_.join();
    }

private:
    asio::thread_pool pool_;
    std::atomic<std::size_t> queued_{0};
    std::size_t max_queued_;
    std::chrono::milliseconds max_wait_;
};

}  // namespace ostrel::hub
