#pragma once
// HTTP status codes as people read them: the number and the standard reason phrase.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The standard reason phrase of a status code ("Not Found" for 404), or none for a code without one.
std::optional<std::string_view> standard_reason_phrase(long status);

// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>". The phrase the server
// sent plays no part: servers may send none, or any text.
std::string status_text(long status);

}  // namespace ostrel
