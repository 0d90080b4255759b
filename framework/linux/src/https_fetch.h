#pragma once
// HTTPS transfers for the update client, on libcurl with its defaults: certificates verified against the system's
// trust store, no time-out, no header and no proxy of our own. Only https is spoken, for the first request and for
// every redirect. Answers of 400 and above are errors.
//
// A transfer that moves has all the time it needs, but one that has moved less than kStalledBytesPerSecond on
// average over kStalledWindow is ended: a feed that stops answering, or drips a byte now and then, would otherwise
// hold a check (and every periodic check after it) for ever.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::framework::linux_update {

inline constexpr long kStalledBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kStalledWindow{60};

// GETs `url` and answers the body; a body longer than `max_bytes` is refused.
Result<std::string> fetch_text(const std::string& url, std::size_t max_bytes);

// GETs `url` into the file `destination` (created, or truncated), streaming: the body is never held whole. The
// body must be exactly `expected_size` bytes: a longer one is cut off and refused, a shorter one refused. A size
// that would leave less than kFreeSpaceMargin free on the destination's file system is refused before anything is
// fetched, and the transfer stops as soon as the free space falls below the margin (something else may be
// writing to that disk too).
Result<void> download_file(const std::string& url, const std::filesystem::path& destination,
                           std::uint64_t expected_size);

}  // namespace ostrel::framework::linux_update
