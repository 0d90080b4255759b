// URL parts and origins. This is a small, strict reader of absolute URLs following the WHATWG rules for the
// parts that decide an origin (scheme, userinfo, host, port); it refuses what it does not understand (percent
// escapes and non-ASCII in hosts) instead of guessing, so a lookalike can never be read as a trusted host.

#include "framework/origin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel::framework {
namespace {

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// One part of an IPv4 address in WHATWG's forms: decimal, 0x hexadecimal, leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
        if (part.empty()) return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        if (digit >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull * 256) return std::nullopt;  // far out of range: stop before overflow
    }
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// WHATWG "ends in a number": the last label (ignoring one trailing dot) is a number, so the host is IPv4.
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(fmt::format("invalid IPv4 address {}", host));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) return fail(fmt::format("invalid IPv4 address {}", host));
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(fmt::format("invalid IPv4 address {}", host));
    }
    const auto last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return fail(fmt::format("invalid IPv4 address {}", host));
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

std::uint32_t hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    return static_cast<std::uint32_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

Result<std::string> parse_ipv6(std::string_view text) {
    const auto bad = [&] { return fail(fmt::format("invalid IPv6 address [{}]", text)); };
    std::array<std::uint16_t, 8> pieces{};
    int piece_index = 0;
    std::optional<int> compress;
    std::size_t i = 0;
    if (text.starts_with(':')) {
        if (!text.starts_with("::")) return bad();
        i = 2;
        piece_index = 1;
        compress = 1;
    }
    while (i < text.size()) {
        if (piece_index == 8) return bad();
        if (text[i] == ':') {
            if (compress) return bad();
            ++i;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
            value = value * 16 + hex_digit(text[i]);
            ++i;
            ++length;
        }
        if (i < text.size() && text[i] == '.') {
            if (length == 0 || piece_index > 6) return bad();
            i -= length;
            int numbers_seen = 0;
            while (i < text.size()) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (text[i] == '.' && numbers_seen < 4) ++i;
                    else return bad();
                }
                if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return bad();
                while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
                    auto digit = static_cast<std::uint32_t>(text[i] - '0');
                    if (!ipv4_piece) ipv4_piece = digit;
                    else if (*ipv4_piece == 0) return bad();
                    else ipv4_piece = *ipv4_piece * 10 + digit;
                    if (*ipv4_piece > 255) return bad();
                    ++i;
                }
                pieces[static_cast<std::size_t>(piece_index)] =
                    static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(piece_index)] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return bad();
            break;
        }
        if (i < text.size() && text[i] == ':') {
            ++i;
            if (i >= text.size()) return bad();
        } else if (i < text.size()) {
            return bad();
        }
        pieces[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        int swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(piece_index)],
                      pieces[static_cast<std::size_t>(*compress + swaps - 1)]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return bad();
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best_start = -1, best_length = 1;
    for (int start = 0; start < 8;) {
        int end = start;
        while (end < 8 && pieces[static_cast<std::size_t>(end)] == 0) ++end;
        if (end - start > best_length) best_start = start, best_length = end - start;
        start = end == start ? start + 1 : end;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int index = 0; index < 8; ++index) {
        if (ignore0 && pieces[static_cast<std::size_t>(index)] == 0) continue;
        ignore0 = false;
        if (index == best_start) {
            out += index == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", pieces[static_cast<std::size_t>(index)]);
        if (index != 7) out += ':';
    }
    out += ']';
    return out;
}

Result<std::string> parse_host(std::string_view host, bool special) {
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return fail(fmt::format("invalid IPv6 address {}", host));
        return parse_ipv6(host.substr(1, host.size() - 2));
    }
    if (host.empty()) {
        if (special) return fail("empty host");
        return std::string();
    }
    for (unsigned char c : host) {
        // Percent escapes and non-ASCII would need decoding and IDNA; refusing them keeps every accepted host in
        // one canonical spelling.
        if (c >= 0x80 || !(std::isalnum(c) || c == '-' || c == '.' || c == '_')) {
            return fail(fmt::format("unsupported character in host {}", host));
        }
    }
    std::string domain = special ? lower(host) : std::string(host);
    if (special && ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

Result<UrlParts> parse_url_parts(std::string_view url) {
    // Leading and trailing C0 controls and spaces are stripped; tabs and newlines inside are removed.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    std::string text;
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return fail(fmt::format("relative URL without a base: {}", text));
    }
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) {
            return fail(fmt::format("relative URL without a base: {}", text));
        }
    }
    UrlParts parts;
    parts.scheme = lower(std::string_view(text).substr(0, colon));
    const bool special = is_special(parts.scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);
    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (special) {
        // Special schemes always have an authority; any number of slashes may introduce it.
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
    } else {
        parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
        return parts;  // opaque path, no host
    }
    std::size_t authority_end = 0;
    while (authority_end < rest.size() && !is_slash(rest[authority_end]) && rest[authority_end] != '?' &&
           rest[authority_end] != '#') {
        ++authority_end;
    }
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view after = rest.substr(authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    if (auto bracket = authority.rfind(']'); authority.starts_with('[') && bracket != std::string_view::npos) {
        host = authority.substr(0, bracket + 1);
        auto tail = authority.substr(bracket + 1);
        if (!tail.empty()) {
            if (tail.front() != ':') return fail(fmt::format("invalid host in {}", text));
            has_port = true;
            port_text = tail.substr(1);
        }
    } else if (auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        has_port = true;
        port_text = authority.substr(port_colon + 1);
    }
    if (has_port && !port_text.empty()) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (error != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
            return fail(fmt::format("invalid port in {}", text));
        }
        if (default_port(parts.scheme) != value) parts.port = static_cast<std::uint16_t>(value);
    }
    auto parsed_host = parse_host(host, special && parts.scheme != "file");
    if (!parsed_host) return fail(parsed_host.error().context(fmt::format("invalid URL {}", text)));
    parts.host = std::move(*parsed_host);
    std::string path(after.substr(0, after.find_first_of("?#")));
    if (special) std::ranges::replace(path, '\\', '/');
    if (special && path.empty()) path = "/";
    parts.path = std::move(path);
    return parts;
}

Result<Origin> parse_origin(std::string_view url) {
    auto parts = TRY(parse_url_parts(url));
    if (parts.host.empty()) return fail(fmt::format("URL {} has no host", url));
    Origin origin{parts.scheme, parts.host, parts.port ? parts.port : default_port(parts.scheme)};
    return origin;
}

bool same_origin(std::string_view a, std::string_view b) {
    auto first = parse_origin(a);
    auto second = parse_origin(b);
    return first && second && *first == *second;
}

}  // namespace ostrel::framework
