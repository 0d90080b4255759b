#pragma once
// AppHandle::run_on_main: carries a call to the main thread and hands its result back to the waiting thread.

#include <future>
#include <memory>
#include <type_traits>

namespace ostrel::framework {

template <typename F>
auto AppHandle::run_on_main(F work) const -> Result<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) {
        if constexpr (std::is_void_v<R>) {
            work();
            return {};
        } else {
            return work();
        }
    }
    // The promise is kept by a holder that reports a dropped task (loop ended before running it) as an error,
    // so the caller never waits forever.
    struct Task {
        explicit Task(F&& w) : work(std::move(w)) {}
        F work;
        std::promise<Result<R>> promise;
        bool done = false;
        ~Task() {
            if (!done) promise.set_value(std::unexpected(ChainedError("the event loop is not running")));
        }
    };
    auto task = std::make_shared<Task>(std::move(work));
    auto future = task->promise.get_future();
    const bool queued = post_to_main([task]() mutable {
        if constexpr (std::is_void_v<R>) {
            task->work();
            task->promise.set_value(Result<void>{});
        } else {
            task->promise.set_value(Result<R>(task->work()));
        }
        task->done = true;
    });
    if (!queued) return std::unexpected(ChainedError("the event loop is not running"));
    return future.get();
}

}  // namespace ostrel::framework
