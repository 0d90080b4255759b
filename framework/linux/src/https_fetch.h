#pragma once
// HTTPS transfers for the update client, on libcurl with its defaults: certificates verified against the system's
// trust store, no time-out, no header and no proxy of our own. Only https is spoken, for the first request and for
// every redirect. Answers of 400 and above are errors.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::framework::linux_update {

// GETs `url` and answers the body; a body longer than `max_bytes` is refused.
Result<std::string> fetch_text(const std::string& url, std::size_t max_bytes);

// GETs `url` into the file `destination` (created, or truncated), streaming: the body is never held whole. The
// body must be exactly `expected_size` bytes: a longer one is cut off and refused, a shorter one refused.
Result<void> download_file(const std::string& url, const std::filesystem::path& destination,
                           std::uint64_t expected_size);

}  // namespace ostrel::framework::linux_update
