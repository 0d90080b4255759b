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

// `text` without leading and trailing white space in Unicode's sense (the White_Space property: ASCII's blanks,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000, UTF-8 encoded). Works on
// bytes: a multi-byte space is removed only whole, and text that is not UTF-8 loses only what matches whole.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

// A to Z become a to z; every other byte stays, so UTF-8 text passes through unchanged.
[[nodiscard]] inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lowercase(std::string_view text);
[[nodiscard]] bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace ostrel
