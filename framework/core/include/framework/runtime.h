#pragma once
// The shared asynchronous runtime: a multi-threaded task pool for coroutines and timers, and a separate pool
// for jobs that block. It is created on first use and lives until the process ends.
//
//   Runtime::shared().spawn(task());                      // detached
//   auto value = Runtime::shared().block_on(probe());     // from a plain thread, never from a pool thread
//   co_await Runtime::shared().sleep(2s);
//   auto discover = [folder] { return discover_hubs(folder); };
//   auto hubs = co_await Runtime::shared().run_blocking(std::move(discover));
//
// g++ 12 destroys a lambda with captures twice when the lambda is a temporary inside a co_await expression
// (`co_await f([x] {...})`): name the lambda first, as above.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace ostrel::framework {

class Runtime {
public:
    // The process-wide runtime, created on first use.
    static Runtime& shared();

    // A runtime of its own (tests); `workers` task threads and `blocking_workers` blocking threads.
    Runtime(unsigned workers, unsigned blocking_workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] asio::any_io_executor executor();
    [[nodiscard]] asio::any_io_executor blocking_executor();

    // True on a thread of the task pool.
    [[nodiscard]] bool in_task_pool() const;

    // Runs the task detached. An exception that escapes it is logged and dropped.
    void spawn(asio::awaitable<void> task);

    // Drives the task to completion from a plain thread and returns its value (rethrows its exception).
    // Calling it on a task-pool thread could starve the pool: that broken invariant ends the process.
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        check_not_in_task_pool();
        auto future = asio::co_spawn(pool_->get_executor(), std::move(task), asio::use_future);
        return future.get();
    }

    // Waits on the runtime's timer. A duration too large for the clock never ends in practice.
    asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

    // Runs a blocking job on the blocking pool and resumes the awaiting task with its value.
    template <typename F>
    auto run_blocking(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto task = [job = std::move(job)]() mutable -> asio::awaitable<R> { co_return job(); };
        co_return co_await asio::co_spawn(blocking_pool_->get_executor(), task(), asio::use_awaitable);
    }

    // Runs a plain function on the blocking pool, detached.
    void spawn_blocking(std::function<void()> job);

    // Stops taking work and joins the pools (only runtimes of their own; the shared one is never joined).
    void shutdown();

private:
    void check_not_in_task_pool() const;

    std::unique_ptr<asio::thread_pool> pool_;
    std::unique_ptr<asio::thread_pool> blocking_pool_;
};

}  // namespace ostrel::framework
