/*
 * Hands the calling thread over to queued work while a test function runs on a second thread.
 * lend_main_thread_while sets the shared Lender's lending flag, starts the runner and drains the
 * work queue until the runner sets done. run_on_process_main_thread queues a packaged task and
 * blocks on its future, or runs the work inline when nothing is lending. Both sides share one
 * mutex and one condition variable.
 */
#include "process_main_thread.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace ostrel::framework::gtk::testing {
namespace {

struct Lender {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<void()>> work;
    bool lending = false;
    bool done = false;
};

Lender& lender() {
    static Lender instance;
    return instance;
}

}  // namespace

int lend_main_thread_while(const std::function<int()>& tests) {
    auto& state = lender();
    {
        std::lock_guard lock(state.mutex);
        state.lending = true;
    }
    int result = 0;
    std::thread runner([&] {
        result = tests();
        std::lock_guard lock(state.mutex);
        state.done = true;
        state.wake.notify_all();
    });
    for (;;) {
        std::packaged_task<void()> next;
        {
            std::unique_lock lock(state.mutex);
            // Wakes for queued work or for the end of the tests; work queued before done is set is
            // still drained, because the loop leaves only once the queue is empty.
            state.wake.wait(lock, [&] { return state.done || !state.work.empty(); });
            if (state.work.empty()) break;
            next = std::move(state.work.front());
            state.work.pop_front();
        }
        next();
    }
    runner.join();
    std::lock_guard lock(state.mutex);
    state.lending = false;
    return result;
}

void run_on_process_main_thread(const std::function<void()>& work) {
    auto& state = lender();
    std::future<void> finished;
    {
        std::lock_guard lock(state.mutex);
        if (!state.lending) {
            finished = {};
        } else {
            std::packaged_task<void()> task(work);
            finished = task.get_future();
            state.work.push_back(std::move(task));
            state.wake.notify_all();
        }
    }
    if (!finished.valid()) {
        work();
        return;
    }
    finished.get();  // rethrows what the work threw
}

}  // namespace ostrel::framework::gtk::testing
