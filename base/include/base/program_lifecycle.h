#pragma once
// Start and stop of the companion programs (hub-api, keelbay-v2-agent): their default logging, the TERM/INT
// handling, and a stop that waits can watch.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel {

// Logging from SPDLOG_LEVEL when it is set; otherwise at info, because a companion program's own progress belongs
// in its log by default (requests and the like stay at debug).
void init_program_logging();

// Blocks TERM and INT in the calling thread and ignores SIGPIPE (a peer closing a socket is an error value, not a
// death). Called before any thread starts, so every thread inherits the mask and only the thread that waits with
// wait_for_stop_signal receives them. Returns the blocked set.
sigset_t block_stop_signals();

// Waits for one of the signals block_stop_signals blocked and returns its number.
int wait_for_stop_signal(const sigset_t& stop_signals);

// A stop that is set once; waits end early when it is.
class StopSignal {
public:
    void trigger();
    bool stopped();
    // Returns true when stopped during the wait (or before it).
    bool wait_for(std::chrono::milliseconds duration);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

}  // namespace ostrel
