#pragma once
// Trimming of ASCII blanks, shared by every reader of settings, arguments and protocol text.

#include <string_view>

namespace ostrel {

// Space, tab, line feed, vertical tab, form feed and carriage return: what isspace accepts in the "C" locale.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// `text` without the leading and trailing characters that are in `blanks`.
[[nodiscard]] std::string_view trim_ascii(std::string_view text, std::string_view blanks = kAsciiWhiteSpace);

}  // namespace ostrel
