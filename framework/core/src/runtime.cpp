// The shared asynchronous runtime on standalone Asio.

#include "framework/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/detached.hpp>

#include "base/log.h"

namespace ostrel::framework {

namespace {
std::atomic<Runtime*> shared_runtime{nullptr};
}

Runtime& Runtime::shared() {
    // Several task workers even on a small machine: tasks that wait for a dialog block their worker. The shared
    // runtime is never destroyed, so tasks still running at exit never touch a dead pool.
    static Runtime* runtime = [] {
        auto* created = new Runtime(std::max(4u, std::thread::hardware_concurrency()), 8);
        shared_runtime.store(created);
        return created;
    }();
    return *runtime;
}

Runtime::Runtime(unsigned workers, unsigned blocking_workers)
    : pool_(std::make_unique<asio::thread_pool>(std::max(1u, workers))),
      blocking_pool_(std::make_unique<asio::thread_pool>(std::max(1u, blocking_workers))) {}

Runtime::~Runtime() {
    shutdown();
}

asio::any_io_executor Runtime::executor() {
    return pool_->get_executor();
}
asio::any_io_executor Runtime::blocking_executor() {
    return blocking_pool_->get_executor();
}

bool Runtime::in_task_pool() const {
    return pool_->get_executor().running_in_this_thread();
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(pool_->get_executor(), std::move(task), [](const std::exception_ptr& error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& exception) {
            log::get("framework::runtime")->error("task ended with an exception: {}", exception.what());
        } catch (...) {
            log::get("framework::runtime")->error("task ended with an unknown exception");
        }
    });
}

namespace {

// Saturates instead of overflowing: a wait the clock cannot represent simply never ends in practice.
std::chrono::steady_clock::time_point saturated_deadline(std::chrono::steady_clock::duration duration) {
    const auto now = std::chrono::steady_clock::now();
    const auto latest = std::chrono::steady_clock::time_point::max();
    return duration > latest - now ? latest : now + duration;
}

}  // namespace

asio::awaitable<void> Runtime::sleep(std::chrono::steady_clock::duration duration) {
    const auto deadline = saturated_deadline(duration);
    // The analyzer never builds a coroutine's promise, so it takes this_coro::executor for an uninitialised call.
    auto executor = co_await asio::this_coro::executor;  // NOLINT(clang-analyzer-core.CallAndMessage)
    asio::steady_timer timer(executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

void Runtime::spawn_blocking(std::function<void()> job) {
    asio::post(blocking_pool_->get_executor(), std::move(job));
}

void Runtime::shutdown() {
    if (this == shared_runtime.load()) return;
    pool_->stop();
    blocking_pool_->stop();
    pool_->join();
    blocking_pool_->join();
}

void Runtime::check_not_in_task_pool() const {
    if (in_task_pool()) {
        (void)std::fputs("block_on called on a thread of the runtime's own task pool\n", stderr);
        std::abort();
    }
}

}  // namespace ostrel::framework
