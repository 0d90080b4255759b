#pragma once
// Percent-encoding and the byte-level helpers that the URL parser shares between its state machine and its host
// parser. Internal to ostrel_base.

#include <string>
#include <string_view>

#include "base/text.h"

namespace ostrel::url_detail {

// The standard's percent-encode sets, each a superset of the one before it (except the fragment set, which
// extends the C0 control set on its own).
enum class EncodeSet {
    C0Control,     // C0 controls and every non-ASCII byte
    Fragment,      // C0Control + space " < > `
    Query,         // C0Control + space " # < >
    SpecialQuery,  // Query + '
    Path,          // Query + ? ` { }
    Userinfo,      // Path + / : ; = @ [ \ ] ^ |
};

[[nodiscard]] bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends text to out, writing each byte of the set as "%XX" (upper-case hex). Text is UTF-8, so encoding its
// bytes is the standard's UTF-8 percent-encoding of its code points.
void percent_encode_append(std::string& out, std::string_view text, EncodeSet set);
// Decodes every "%XX" with two hex digits; any other "%" stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD, the way a UTF-8 decoder without BOM handling reads it.
[[nodiscard]] std::string sanitize_utf8(std::string_view text);

[[nodiscard]] inline bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] inline bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
[[nodiscard]] inline bool is_ascii_hex_digit(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
using ostrel::ascii_lower;
using ostrel::ascii_lowercase;

}  // namespace ostrel::url_detail
