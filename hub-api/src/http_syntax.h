#pragma once
// The character classes of HTTP's grammar, shared by the readers of request heads and of chunked bodies.

#include <string_view>

namespace ostrel::hub {

// RFC 9110 token characters: what a method, a header name and a chunk extension's name may be made of.
inline bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// Field values may hold visible characters, blanks and obsolete text bytes (0x80 and up), nothing else.
inline bool is_field_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c < 0x20 && c != '\t') return false;
        if (c == 0x7f) return false;
    }
    return true;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace ostrel::hub
