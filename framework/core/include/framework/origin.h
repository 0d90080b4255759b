#pragma once
// Origins (scheme, host, port) of URLs, compared exactly. All URL parsing of the framework goes through
// parse_origin so that one parser decides what a host is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::framework {

struct UrlParts {
    std::string scheme;                 // lower case
    std::string host;                   // serialised: lower-case domain, IPv4 dotted, IPv6 in brackets
    std::optional<std::uint16_t> port;  // none: the scheme's default (or no port at all)
    std::string path;                   // "/..." for hierarchical URLs
    friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

// Parses an absolute URL into the parts that decide its origin and path.
Result<UrlParts> parse_url_parts(std::string_view url);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21), if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

struct Origin {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;  // effective port: explicit, else the scheme's default
    friend bool operator==(const Origin&, const Origin&) = default;
};

Result<Origin> parse_origin(std::string_view url);
bool same_origin(std::string_view a, std::string_view b);

}  // namespace ostrel::framework
