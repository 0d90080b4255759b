#pragma once
// A parser for absolute URLs that follows the WHATWG URL Standard, so that an address typed by a user or
// reported by a peer reads the same here as in the web views that later load it.
//
// Relative references are not supported: nothing in the application resolves against a base, so an input without
// a scheme fails with "relative URL without a base".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel {

// The plain texts of parse failures. Callers show them to users, so they are part of the interface.
namespace url_error {
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kInvalidIdn = "invalid international domain name";
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
}  // namespace url_error

struct Url {
    std::string scheme;    // lower case, without the ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    // The serialised host: a lower-case ASCII domain, a dotted IPv4 address, an IPv6 address in square brackets,
    // an opaque host of a non-special scheme, or "" (a file URL without a host). Absent when the URL has no
    // authority at all (for example "mailto:x").
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // absent when none was given or it equals the scheme's default port
    // The serialised path: "/"-joined segments (for example "/a/b"), or the opaque path of a URL such as
    // "mailto:x" (then has_opaque_path is true).
    std::string path;
    bool has_opaque_path = false;
    std::optional<std::string> query;     // without the "?"
    std::optional<std::string> fragment;  // without the "#"

    [[nodiscard]] bool is_special() const;
    // The URL serialiser's output, e.g. "http://[::1]:8080/a?b#c".
    [[nodiscard]] std::string href() const;
    // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" (an opaque origin) for everything else.
    [[nodiscard]] std::string origin() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// http, https, ws, wss, ftp and file.
[[nodiscard]] bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp; none otherwise.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. Input is UTF-8; invalid sequences read as U+FFFD. On failure the error's plain text is
// one of the url_error texts.
[[nodiscard]] Result<Url> parse_url(std::string_view input);

}  // namespace ostrel
