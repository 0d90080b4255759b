#pragma once
// JSON given as text, for answers and event payloads whose bytes must reach the page unchanged.
//
// nlohmann::json keeps object keys sorted, so a value built from a record loses the record's field order on the
// way to the page. A JsonText is sent byte for byte instead: the framework checks that it is exactly one JSON
// value in strict UTF-8 (no byte order mark, no comments) and embeds it in the message to the page as it is.
// Text that fails the check is never sent: an answer becomes a rejection, an emit fails.

#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ostrel::framework {

struct JsonText {
    // Only from something that is already text: a braced list such as {{"key", "value"}} must keep meaning a
    // JSON object to the overloads that take both forms, so it may not turn into a string here.
    // JsonText itself is not convertible to std::string_view, so this never stands in for copy or move.
    template <typename S>
    requires std::convertible_to<S, std::string_view>
    explicit JsonText(S&& json)  // NOLINT(bugprone-forwarding-reference-overload)
        : text(std::string(std::forward<S>(json))) {}

    friend bool operator==(const JsonText&, const JsonText&) = default;

    std::string text;
};

// A command answer: a value (written by the framework, keys sorted) or text kept byte for byte.
using Answer = std::variant<nlohmann::json, JsonText>;

// Succeeds when `text` is exactly one JSON value in strict UTF-8, surrounded by nothing but JSON white space.
Result<void> check_json_text(std::string_view text);

}  // namespace ostrel::framework
