#include "pairing_guard.h"

#include <iterator>

namespace ostrel::hub {

bool PairingGuard::current(const Window& window, std::chrono::milliseconds length, Clock::time_point now) const {
    return window.count > 0 && now - window.start < length;
}

void PairingGuard::forget_expired(Clock::time_point now) {
    for (auto it = failures_by_address_.begin(); it != failures_by_address_.end();) {
        it = current(it->second, limits_.failure_window, now) ? std::next(it) : failures_by_address_.erase(it);
    }
}

bool PairingGuard::may_attempt(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (current(failures_, limits_.failure_window, now) && failures_.count >= limits_.failures_overall) return false;
    auto found = failures_by_address_.find(std::string(address));
    if (found == failures_by_address_.end()) {
        if (failures_by_address_.size() >= limits_.tracked_addresses) forget_expired(now);
        return failures_by_address_.size() < limits_.tracked_addresses;
    }
    return !current(found->second, limits_.failure_window, now) || found->second.count < limits_.failures_per_address;
}

void PairingGuard::record_failure(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto count_in = [&](Window& window) {
        if (!current(window, limits_.failure_window, now)) window = Window{now, 0};
        ++window.count;
    };
    count_in(failures_);
    if (failures_by_address_.size() >= limits_.tracked_addresses) forget_expired(now);
    if (failures_by_address_.size() >= limits_.tracked_addresses &&
        !failures_by_address_.contains(std::string(address))) {
        return;  // the overall count above still holds this one
    }
    count_in(failures_by_address_[std::string(address)]);
}

bool PairingGuard::take_registration(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!current(registrations_, limits_.registration_window, now)) registrations_ = Window{now, 0};
    if (registrations_.count >= limits_.registrations) return false;
    ++registrations_.count;
    return true;
}

}  // namespace ostrel::hub
