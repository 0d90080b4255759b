#pragma once
// Limits on node pairing: failed attempts per source address and in total within a window (so that a pairing
// code cannot be guessed at the speed of the network), the number of registrations within a window (so that
// a captured registration replayed in a loop cannot fill the nodes table), and the attempts of one address whose
// bodies are still on their way (so that a few addresses sending heads and never a body cannot hold every place
// of the overall limit). Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ostrel::hub {

using PairingGuardClock = std::chrono::steady_clock;

struct PairingLimits {
    std::size_t failures_per_address = 10;
    std::size_t failures_overall = 60;
    std::chrono::milliseconds failure_window{std::chrono::minutes(1)};
    std::size_t registrations = 30;
    std::chrono::milliseconds registration_window{std::chrono::minutes(10)};
    std::size_t tracked_addresses = 4096;  // beyond this many addresses with failures, new ones count as over
    // A registration body is a small JSON object that a client sends right behind its head; waiting for it as
    // long as for any body would let heads that never send one hold their places for that long. 5 s still
    // covers a slow link that has to resend a lost segment twice.
    std::chrono::milliseconds body_timeout{5000};
    // One address's share of the attempts in progress: more than a node agent needs (it registers once), and
    // small against `failures_overall`, so it takes many addresses, not a few, to hold every place.
    std::size_t bodies_awaited_per_address = 4;
};

class PairingGuard;

// One of an address's places for an attempt whose body is on its way; freed when this goes.
class AwaitedBody {
public:
    AwaitedBody(PairingGuard& guard, std::string address) : guard_(&guard), address_(std::move(address)) {}
    AwaitedBody(AwaitedBody&& other) noexcept
        : guard_(std::exchange(other.guard_, nullptr)), address_(std::move(other.address_)) {}
    AwaitedBody& operator=(AwaitedBody&&) = delete;
    AwaitedBody(const AwaitedBody&) = delete;
    AwaitedBody& operator=(const AwaitedBody&) = delete;
    ~AwaitedBody();

private:
    PairingGuard* guard_;
    std::string address_;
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
    // Takes one of `address`'s places for an attempt whose body has yet to come; nullopt when the address holds
    // its share already.
    std::optional<AwaitedBody> await_body(std::string_view address);
    [[nodiscard]] std::chrono::milliseconds body_timeout() const { return limits_.body_timeout; }

private:
    struct Window {
        Clock::time_point start;
        std::size_t count = 0;
    };
    [[nodiscard]] bool current(const Window& window, std::chrono::milliseconds length, Clock::time_point now) const;
    void forget_expired(Clock::time_point now);
    friend class AwaitedBody;
    void body_ended(const std::string& address);

    PairingLimits limits_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> failures_by_address_;
    Window failures_{};
    Window registrations_{};
    std::unordered_map<std::string, std::size_t> bodies_awaited_;  // by address; only addresses awaiting one
};

}  // namespace ostrel::hub
