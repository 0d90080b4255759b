#include "url_host.h"

#include <idn2.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/url.h"
#include "url_percent.h"

namespace ostrel::url_detail {

namespace {

// Code points that may never appear in a host (opaque hosts included).
bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Domains also exclude the other C0 controls, "%" and DEL.
bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool has_forbidden_domain_byte(std::string_view text) {
    for (const char c : text) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// An IPv4 number: decimal, octal with a leading "0", or hex with "0x". Values past 2^32 saturate, which is
// enough to reject them without overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
    for (const char c : input) {
        unsigned digit = 0;
        if (is_ascii_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        if (value > kSaturated) value = kSaturated;
    }
    return value;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == text.npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Whether the host parser must read a domain as an IPv4 address: its last label (ignoring one trailing dot) is
// all digits or a valid IPv4 number such as "0x1f".
bool ends_in_a_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// The label separators that IDNA maps to ".": full stop, ideographic, fullwidth and halfwidth ideographic.
std::vector<std::string> split_domain_labels(std::string_view domain) {
    static constexpr std::string_view kWideDots[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
    std::vector<std::string> labels(1);
    std::size_t i = 0;
    while (i < domain.size()) {
        if (domain[i] == '.') {
            labels.emplace_back();
            ++i;
            continue;
        }
        bool wide_dot = false;
        for (const std::string_view dot : kWideDots) {
            if (domain.substr(i, dot.size()) == dot) {
                labels.emplace_back();
                i += dot.size();
                wide_dot = true;
                break;
            }
        }
        if (!wide_dot) labels.back() += domain[i++];
    }
    return labels;
}

std::optional<std::string> idn2_label_to_ascii(const std::string& label) {
    char* converted = nullptr;
    const int rc = idn2_to_ascii_8z(label.c_str(), &converted, IDN2_NONTRANSITIONAL);
    std::optional<std::string> out;
    if (rc == IDN2_OK) out = converted;
    std::free(converted);
    return out;
}

bool is_ascii_alphanumeric(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
bool is_ascii_symbol(char c) {
    return static_cast<unsigned char>(c) < 0x80 && !is_ascii_alphanumeric(c);
}

// libidn2 applies IDNA2008's rules on top of UTS #46, and those reject ASCII other than letters and digits in
// places the URL Standard allows (CheckHyphens=false, UseSTD3ASCIIRules=false): "-bücher", "ab--ü", "a_ü".
// Punycode copies ASCII code points to the front of an A-label in order and encodes the others by position
// only, so such a label is converted with each ASCII symbol replaced by a letter absent from the label, and the
// symbols are put back in the same order afterwards.
struct SymbolSubstitution {
    char placeholder = 0;
    std::string symbols;  // the replaced symbols, in order
};

// Replaces the ASCII symbols in text[begin, end) with one letter that occurs nowhere in text, not even through
// IDNA's mapping (upper case, fullwidth forms). Nothing when there are no symbols or no free letter.
std::optional<SymbolSubstitution> substitute_symbols(std::string& text, std::size_t begin, std::size_t end) {
    SymbolSubstitution substitution;
    for (std::size_t i = begin; i < end; ++i) {
        if (is_ascii_symbol(text[i])) substitution.symbols += text[i];
    }
    if (substitution.symbols.empty()) return std::nullopt;
    for (char letter = 'a'; letter <= 'z' && substitution.placeholder == 0; ++letter) {
        const auto offset = static_cast<unsigned char>(letter - 'a');
        const std::string fullwidth_upper{'\xEF', '\xBC', static_cast<char>(0xA1 + offset)};
        const std::string fullwidth_lower{'\xEF', '\xBD', static_cast<char>(0x81 + offset)};
        const char upper = static_cast<char>(letter - 'a' + 'A');
        if (text.find(letter) == text.npos && text.find(upper) == text.npos &&
            text.find(fullwidth_upper) == text.npos && text.find(fullwidth_lower) == text.npos) {
            substitution.placeholder = letter;
        }
    }
    if (substitution.placeholder == 0) return std::nullopt;
    for (std::size_t i = begin; i < end; ++i) {
        if (is_ascii_symbol(text[i])) text[i] = substitution.placeholder;
    }
    return substitution;
}

// Puts the symbols back over the placeholders of text[begin, end); false when the count does not match (the
// placeholder also came from elsewhere), which the caller treats as a failed conversion.
bool restore_symbols(std::string& text, std::size_t begin, std::size_t end, const SymbolSubstitution& substitution) {
    std::size_t next = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] != substitution.placeholder) continue;
        if (next == substitution.symbols.size()) return false;
        text[i] = substitution.symbols[next++];
    }
    return next == substitution.symbols.size();
}

// The ASCII part that Punycode copies: after "xn--" and before the last "-"; the whole text when it is not an
// A-label. Nothing when an A-label has no such part.
std::optional<std::pair<std::size_t, std::size_t>> copied_ascii_part(const std::string& text) {
    if (!text.starts_with("xn--")) return std::pair<std::size_t, std::size_t>{0, text.size()};
    const std::size_t delimiter = text.rfind('-');
    if (delimiter < 4) return std::nullopt;
    return std::pair<std::size_t, std::size_t>{4, delimiter};
}

// A Unicode label to its A-label (or to plain ASCII when mapping leaves no other code point).
std::optional<std::string> unicode_label_to_ascii(const std::string& label) {
    if (std::optional<std::string> converted = idn2_label_to_ascii(label)) return converted;
    if (ascii_lowercase(label).starts_with("xn--")) return std::nullopt;
    std::string substituted = label;
    const auto substitution = substitute_symbols(substituted, 0, substituted.size());
    if (!substitution) return std::nullopt;
    std::optional<std::string> converted = idn2_label_to_ascii(substituted);
    if (!converted) return std::nullopt;
    const auto part = copied_ascii_part(*converted);
    if (!part || !restore_symbols(*converted, part->first, part->second, *substitution)) return std::nullopt;
    return converted;
}

// Punycode decoding of an A-label's body, symbols included.
std::optional<std::string> decode_a_label(const std::string& label) {
    std::string substituted = label;
    const auto part = copied_ascii_part(substituted);
    if (!part) return std::nullopt;
    const auto substitution = substitute_symbols(substituted, part->first, part->second);
    char* decoded = nullptr;
    const int rc = idn2_to_unicode_8z8z(substituted.c_str(), &decoded, 0);
    std::optional<std::string> out;
    if (rc == IDN2_OK) out = decoded;
    std::free(decoded);
    if (out && substitution && !restore_symbols(*out, 0, out->size(), *substitution)) return std::nullopt;
    return out;
}

// An A-label ("xn--...") is valid when it decodes and its Unicode form converts back to exactly it. libidn2
// checks this itself, but with IDNA2008's hyphen rules, so a label such as "xn----ulb" that this parser writes
// for "ί-" is checked again the same way it was made.
std::optional<std::string> a_label_to_ascii(const std::string& label) {
    if (std::optional<std::string> converted = idn2_label_to_ascii(label)) return converted;
    const std::optional<std::string> decoded = decode_a_label(label);
    if (!decoded || decoded->empty()) return std::nullopt;
    const std::optional<std::string> encoded = unicode_label_to_ascii(*decoded);
    if (!encoded || *encoded != label) return std::nullopt;
    return label;
}

// UTS #46 ToASCII through libidn2 (non-transitional), one label at a time. Labels that are plain ASCII only
// need lower-casing; handing them to libidn2 too would apply IDNA2008's hyphen rules, which the URL Standard
// turns off (CheckHyphens=false), so that "ab--cd.bücher.de" would fail here but not in a browser.
Result<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    bool first = true;
    for (std::string& label : split_domain_labels(domain)) {
        if (!first) result += '.';
        first = false;
        const bool ascii = is_ascii(label);
        if (ascii) label = ascii_lowercase(label);
        if (ascii && !label.starts_with("xn--")) {
            result += label;
            continue;
        }
        // A forbidden character in a label is the standard's own error; libidn2 would report it as an IDNA one.
        if (has_forbidden_domain_byte(label)) return fail(std::string(url_error::kInvalidDomainCharacter));
        const std::optional<std::string> converted = ascii ? a_label_to_ascii(label) : unicode_label_to_ascii(label);
        if (!converted) return fail(std::string(url_error::kInvalidIdn));
        result += *converted;
    }
    if (result.empty()) return fail(std::string(url_error::kInvalidIdn));
    return result;
}

Result<std::string> parse_opaque_host(std::string_view input) {
    for (const char c : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
            return fail(std::string(url_error::kInvalidDomainCharacter));
        }
    }
    std::string out;
    percent_encode_append(out, input, EncodeSet::C0Control);
    return out;
}

}  // namespace

Result<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(std::string(url_error::kInvalidIpv4));
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return fail(std::string(url_error::kInvalidIpv4));
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(std::string(url_error::kInvalidIpv4));
    }
    // The last number fills all the bytes that the parts before it left: 4 parts leave 1 byte, 1 part leaves 4.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(std::string(url_error::kInvalidIpv4));
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

Result<Ipv6Address> parse_ipv6(std::string_view input) {
    const auto invalid = [] { return fail(std::string(url_error::kInvalidIpv6)); };
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return invalid();
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != -1) {
        if (piece_index == 8) return invalid();
        if (at(pointer) == ':') {
            if (compress) return invalid();
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            const int c = at(pointer);
            value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return invalid();
            pointer -= length;
            if (piece_index > 6) return invalid();
            int numbers_seen = 0;
            while (at(pointer) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return invalid();
                    }
                }
                if (!is_ascii_digit(at(pointer))) return invalid();
                while (is_ascii_digit(at(pointer))) {
                    const unsigned number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return invalid();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return invalid();
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return invalid();
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == -1) return invalid();
        } else if (at(pointer) != -1) {
            return invalid();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return invalid();
    }
    return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // Find the first longest run of zero pieces; a single zero piece is not compressed.
    std::optional<std::size_t> compress;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > best_length) {
            best_length = end - i;
            compress = i;
        }
        i = end;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out;
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return fail(std::string(url_error::kInvalidIpv6));
        const Ipv6Address address = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return "[" + serialize_ipv6(address) + "]";
    }
    if (is_opaque) return parse_opaque_host(input);
    const std::string domain = sanitize_utf8(percent_decode(input));
    const std::string ascii_domain = TRY(domain_to_ascii(domain));
    if (has_forbidden_domain_byte(ascii_domain)) return fail(std::string(url_error::kInvalidDomainCharacter));
    if (ends_in_a_number(ascii_domain)) return serialize_ipv4(TRY(parse_ipv4(ascii_domain)));
    return ascii_domain;
}

}  // namespace ostrel::url_detail
