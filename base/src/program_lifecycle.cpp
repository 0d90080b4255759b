/*
 * Sets up logging from the environment and handles SIGTERM and SIGINT. block_stop_signals masks
 * them so that wait_for_stop_signal can take one synchronously, and StopSignal is a mutex-guarded
 * flag whose waiters a condition variable wakes.
 */
#include "base/program_lifecycle.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>

#include "base/env_setting.h"
#include "base/log.h"

namespace ostrel {

void init_program_logging() {
    if (env_value("SPDLOG_LEVEL")) {
        log::init_from_env();
    } else {
        log::init("info", env_value("OSTREL_LOG_STYLE").value_or("auto"));
    }
}

sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Threads created after this call inherit the mask, so neither signal interrupts them
    // asynchronously and sigwait can claim it instead.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // The previous disposition is of no interest: writes to a closed pipe must fail with EPIPE from here on.
    (void)std::signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

int wait_for_stop_signal(const sigset_t& stop_signals) {
    int received = 0;
    sigwait(&stop_signals, &received);
    return received;
}

void StopSignal::trigger() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool StopSignal::stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool StopSignal::wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // The predicate makes this return true at once if already stopped, and false only when the
    // time runs out while not stopped.
    return changed_.wait_for(lock, duration, [this] { return stopped_; });
}

}  // namespace ostrel
