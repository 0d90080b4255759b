#pragma once
// Limits on node pairing: failed attempts per source address and in total within a window (so that a pairing
// code cannot be guessed at the speed of the network), and the number of registrations within a window (so that
// a captured registration replayed in a loop cannot fill the nodes table). Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::hub {

struct PairingLimits {
    std::size_t failures_per_address = 10;
    std::size_t failures_overall = 60;
    std::chrono::milliseconds failure_window{std::chrono::minutes(1)};
    std::size_t registrations = 30;
    std::chrono::milliseconds registration_window{std::chrono::minutes(10)};
    std::size_t tracked_addresses = 4096;  // beyond this many addresses with failures, new ones count as over
};

class PairingGuard {
public:
    using Clock = std::chrono::steady_clock;
    explicit PairingGuard(PairingLimits limits = {}) : limits_(limits) {}

    // Whether an attempt from `address` may be checked at all (asked before the code is compared).
    bool may_attempt(std::string_view address, Clock::time_point now = Clock::now());
    void record_failure(std::string_view address, Clock::time_point now = Clock::now());
    // Takes one registration of the current window; false when the window's registrations are used up.
    bool take_registration(Clock::time_point now = Clock::now());

private:
    struct Window {
        Clock::time_point start;
        std::size_t count = 0;
    };
    [[nodiscard]] bool current(const Window& window, std::chrono::milliseconds length, Clock::time_point now) const;
    void forget_expired(Clock::time_point now);

    PairingLimits limits_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> failures_by_address_;
    Window failures_{};
    Window registrations_{};
};

}  // namespace ostrel::hub
