#pragma once
// Collapses a warning that repeats (a flood of wrong pairing codes, a database that stays away) into one line
// now and then with the count of the lines left out, so that an attacker or an outage cannot fill the log.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::hub {

class RepeatedWarning {
public:
    using Clock = std::chrono::steady_clock;
    explicit RepeatedWarning(std::chrono::milliseconds window = std::chrono::seconds(10)) : window_(window) {}

    // Whether to write the line now. When it is, the value is how many were left out since the last one written;
    // at most one line is written per window. Thread-safe.
    std::optional<std::uint64_t> next(Clock::time_point now = Clock::now());

private:
    std::mutex mutex_;
    std::chrono::milliseconds window_;
    std::optional<Clock::time_point> last_written_;
    std::uint64_t left_out_ = 0;
};

// The tail to add to a collapsed line: "" or " (and N more like it since the last report)".
std::string left_out_suffix(std::uint64_t left_out);

}  // namespace ostrel::hub
