#pragma once
// ASCII text helpers shared by every reader of settings, arguments and protocol text: trimming blanks, and the
// case folding of names that protocols compare without regard to ASCII case.

#include <string>
#include <string_view>

namespace ostrel {

// Space, tab, line feed, vertical tab, form feed and carriage return: what isspace accepts in the "C" locale.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// `text` without the leading and trailing characters that are in `blanks`.
[[nodiscard]] std::string_view trim_ascii(std::string_view text, std::string_view blanks = kAsciiWhiteSpace);

// A to Z become a to z; every other byte stays, so UTF-8 text passes through unchanged.
[[nodiscard]] inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lowercase(std::string_view text);
[[nodiscard]] bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace ostrel
