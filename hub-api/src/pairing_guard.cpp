/*
 * Keeps the pairing limits as fixed windows under one mutex. Each Window starts at the first use
 * after the previous one lapsed, then counts up to its limit without sliding. reserve_attempt
 * counts a failure up front, and give_back takes it back out of the same windows.
 * take_registration counts node creations separately. await_body hands out a per-address place
 * that the returned AwaitedBody holds until it is destroyed.
 */
#include "pairing_guard.h"

#include <iterator>

namespace ostrel::hub {

// A window is live only while it has a count and is younger than its length. With a 1 min window
// started at t, a check at t+59 s is current and one at t+60 s is not. An empty window is never
// current, so the next use restarts it at now.
bool PairingGuard::current(const Window& window, std::chrono::milliseconds length, Clock::time_point now) const {
    return window.count > 0 && now - window.start < length;
}

// Caller holds mutex_. erase returns the following iterator, so the loop skips no entry.
void PairingGuard::forget_expired(Clock::time_point now) {
    for (auto it = failures_by_address_.begin(); it != failures_by_address_.end();) {
        it = current(it->second, limits_.failure_window, now) ? std::next(it) : failures_by_address_.erase(it);
    }
}

std::optional<PairingAttempt> PairingGuard::reserve_attempt(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The overall limit is checked before the map, so a refused attempt adds no address entry.
    if (!current(failures_, limits_.failure_window, now)) failures_ = Window{now, 0};
    if (failures_.count >= limits_.failures_overall) return std::nullopt;
    std::string key(address);
    auto found = failures_by_address_.find(key);
    if (found == failures_by_address_.end()) {
        // Expired entries are swept only at the cap, keeping the usual path a single lookup.
        if (failures_by_address_.size() >= limits_.tracked_addresses) forget_expired(now);
        // Beyond this many addresses with failures, a new one counts as over its limit.
        if (failures_by_address_.size() >= limits_.tracked_addresses) return std::nullopt;
        found = failures_by_address_.emplace(std::move(key), Window{now, 0}).first;
    } else if (!current(found->second, limits_.failure_window, now)) {
        found->second = Window{now, 0};
    }
    // With the default 10, an address's 11th attempt within its window is refused, and the overall
    // count is left untouched.
    if (found->second.count >= limits_.failures_per_address) return std::nullopt;
    ++failures_.count;
    ++found->second.count;
    return PairingAttempt{std::string(address), failures_.start, found->second.start};
}

void PairingGuard::give_back(const PairingAttempt& attempt) {
    std::lock_guard lock(mutex_);
    // If a window has restarted since, its start differs and nothing is taken back, so the new
    // window never loses a count it did not hold.
    if (failures_.start == attempt.overall_window && failures_.count > 0) --failures_.count;
    auto found = failures_by_address_.find(attempt.address);
    if (found != failures_by_address_.end() && found->second.start == attempt.address_window &&
        found->second.count > 0) {
        // An address with no failures left drops out of the map, freeing its place under
        // tracked_addresses.
        if (--found->second.count == 0) failures_by_address_.erase(found);
    }
}

bool PairingGuard::take_registration(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!current(registrations_, limits_.registration_window, now)) registrations_ = Window{now, 0};
    if (registrations_.count >= limits_.registrations) return false;
    ++registrations_.count;
    return true;
}

std::optional<AwaitedBody> PairingGuard::await_body(std::string_view address) {
    std::lock_guard lock(mutex_);
    std::string key(address);
    // try_emplace inserts a zero count only for a new address. A refused new entry is erased
    // again, so the map holds only addresses that are awaiting a body.
    auto [found, added] = bodies_awaited_.try_emplace(key, 0);
    auto& count = found->second;
    if (count >= limits_.bodies_awaited_per_address) {
        if (added) bodies_awaited_.erase(found);
        return std::nullopt;
    }
    ++count;
    return AwaitedBody(*this, std::move(key));
}

void PairingGuard::body_ended(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto found = bodies_awaited_.find(address);
    // The entry goes at zero, keeping bodies_awaited_ limited to addresses that still hold a
    // place.
    if (found != bodies_awaited_.end() && --found->second == 0) bodies_awaited_.erase(found);
}

AwaitedBody::~AwaitedBody() {
    // A moved-from handle has a null guard, so each place is freed exactly once.
    if (guard_ != nullptr) guard_->body_ended(address_);
}

}  // namespace ostrel::hub
