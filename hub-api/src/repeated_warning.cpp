/*
 * Thins out a repeated log line: next lets one call per window through and counts those it holds
 * back, and left_out_suffix turns that count into the line's tail.
 */
#include "repeated_warning.h"

#include <fmt/format.h>

namespace ostrel::hub {

std::optional<std::uint64_t> RepeatedWarning::next(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // With a 10 s window, calls at 0 s, 3 s, 7 s and 12 s return 0, nothing, nothing, then 2.
    if (last_written_ && now - *last_written_ < window_) {
        ++left_out_;
        return std::nullopt;
    }
    last_written_ = now;
    auto left_out = left_out_;
    left_out_ = 0;
    return left_out;
}

std::string left_out_suffix(std::uint64_t left_out) {
    if (left_out == 0) return {};
    return fmt::format(" (and {} more like it since the last report)", left_out);
}

}  // namespace ostrel::hub
