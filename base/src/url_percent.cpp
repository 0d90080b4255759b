/*
 * Percent-encodes bytes against the URL Standard's sets, decodes "%XX" escapes, and turns invalid
 * UTF-8 into U+FFFD. All the encode sets share one test: bytes below 0x20 or above 0x7E are in
 * every set, and only printable ASCII is looked up in a set's extra characters. sanitize_utf8
 * walks the text with two helpers. valid_sequence_length accepts a well-formed sequence; where it
 * rejects one, invalid_prefix_length says how many bytes the single replacement character stands
 * for.
 */
#include "url_percent.h"

#include <cstdint>

namespace ostrel::url_detail {

namespace {

// -1 marks a non-hex byte, which percent_decode takes as a sign to leave the '%' alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool in_extra(unsigned char byte, std::string_view extra) {
    return extra.find(static_cast<char>(byte)) != extra.npos;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
std::size_t valid_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t lower = 0x80;  // the bounds of the second byte exclude overlong forms and surrogates
    std::uint32_t upper = 0xBF;
    // Lead bytes C2..DF, E0..EF and F0..F4 start 2-, 3- and 4-byte sequences; C0, C1, F5..FF and
    // continuation bytes start none. The narrowed second-byte bounds reject E0 80 80 (overlong),
    // ED A0 80 (a surrogate) and F4 90 80 80 (above U+10FFFF).
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < lower || byte(i + 1) > upper) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// How many bytes a decoder consumes for one U+FFFD at an invalid position: the longest prefix of a valid
// sequence (at least one byte), as the WHATWG Encoding Standard's decoder does.
std::size_t invalid_prefix_length(std::string_view text, std::size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t needed = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        return 1;
    }
    // Only the byte after the lead uses the narrowed bounds; later bytes take 80..BF. Example E2
    // 82 41: E2 needs two more bytes, 82 fits and 41 does not, so two bytes become one U+FFFD and
    // 'A' is read next.
    std::size_t consumed = 1;
    while (needed > 0 && i + consumed < text.size()) {
        const unsigned char next = static_cast<unsigned char>(text[i + consumed]);
        if (next < lower || next > upper) break;
        lower = 0x80;
        upper = 0xBF;
        ++consumed;
        --needed;
    }
    return consumed;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
    // Everything outside printable ASCII is encoded in every set, including DEL and each byte of a
    // multi-byte UTF-8 sequence.
    if (byte < 0x20 || byte > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return in_extra(byte, " \"<>`");
        case EncodeSet::Query:
            return in_extra(byte, " \"#<>");
        case EncodeSet::SpecialQuery:
            return in_extra(byte, " \"#<>'");
        case EncodeSet::Path:
            return in_extra(byte, " \"#<>?`{}");
        case EncodeSet::Userinfo:
            return in_extra(byte, " \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

void percent_encode_append(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (in_encode_set(byte, set)) {
            out += '%';
            // High nibble, then low nibble: a space gives "%20" and byte 0xC3 gives "%C3".
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present, so "%4" at the end and "%4g" stay as they are. The decoded
        // bytes are not checked for UTF-8.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = valid_sequence_length(text, i);
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // The UTF-8 encoding of U+FFFD.
            out += "\xEF\xBF\xBD";
            i += invalid_prefix_length(text, i);
        }
    }
    return out;
}

}  // namespace ostrel::url_detail
