#pragma once
// Limits on node pairing: failed attempts per source address and in total within a window (so that a pairing
// code cannot be guessed at the speed of the network), and the number of registrations within a window (so that
// a captured registration replayed in a loop cannot fill the nodes table). Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::hub {

using PairingGuardClock = std::chrono::steady_clock;

struct PairingLimits {
    std::size_t failures_per_address = 10;
    std::size_t failures_overall = 60;
    std::chrono::milliseconds failure_window{std::chrono::minutes(1)};
    std::size_t registrations = 30;
    std::chrono::milliseconds registration_window{std::chrono::minutes(10)};
    std::size_t tracked_addresses = 4096;  // beyond this many addresses with failures, new ones count as over
};

// An attempt admitted by PairingGuard::reserve_attempt: which windows it was counted in, so that giving it back
// takes it from those windows only (not from a later window that never counted it).
struct PairingAttempt {
    std::string address;
    PairingGuardClock::time_point overall_window;
    PairingGuardClock::time_point address_window;
};

class PairingGuard {
public:
    using Clock = PairingGuardClock;
    explicit PairingGuard(PairingLimits limits = {}) : limits_(limits) {}

    // Admits an attempt from `address` and counts it as a failure at once, before its code is even read: attempts
    // whose bodies are still on their way count against the limit, so many heads sent at once cannot all have
    // their codes compared. nullopt when the limit is reached.
    std::optional<PairingAttempt> reserve_attempt(std::string_view address, Clock::time_point now = Clock::now());
    // Takes back an attempt that turned out not to be a wrong code (the right code, or no code compared at all).
    void give_back(const PairingAttempt& attempt);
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
