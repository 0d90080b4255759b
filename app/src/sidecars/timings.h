#pragma once
// The supervisor's waits and budgets. Production uses the defaults; tests shrink them so that a rule such as
// "an exit within 12 s of a start is quick" is exercised in a fraction of a second.

#include <chrono>
#include <functional>

namespace ostrel::sidecars {

using namespace std::chrono_literals;

struct StopTimings {
    std::chrono::milliseconds hub_api_grace = 15s;
    std::chrono::milliseconds other_grace = 3s;
    std::chrono::milliseconds check_interval = 100ms;
};

struct SupervisionTimings {
    std::chrono::milliseconds pass_interval = 2s;
    std::chrono::milliseconds quick_exit_window = 12s;  // an exit sooner than this after a start is quick
    // One back-off step: the delay of a restart is backoff_secs of these. Messages still name whole seconds.
    std::chrono::milliseconds backoff_unit = 1s;
};

struct PostgresAcceptTimings {
    std::chrono::milliseconds budget = 60s;
    // How often postmaster.pid is read while the server starts: a file read, no connection.
    std::chrono::milliseconds ready_poll = 10ms;
    std::chrono::milliseconds pause = 250ms;
    // What the budget is measured with: a test that counts the attempts made within it gives its own clock, so
    // that the count does not depend on how long each attempt took.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

struct ReadinessTimings {
    std::chrono::seconds postgres_budget = 30s;
    std::chrono::seconds hub_api_budget = 120s;
    std::chrono::milliseconds pause = 500ms;
};

// The node agent's `register` run holds the sidecar slot; a run that never ends must not hold every stop.
inline constexpr std::chrono::milliseconds kRegisterTimeLimit = 30s;

}  // namespace ostrel::sidecars
