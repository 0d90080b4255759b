#pragma once
// Host parsing for the URL parser: IPv6 literals, IPv4 in all the number forms browsers accept, opaque hosts of
// non-special schemes, and domains through IDNA. Internal to ostrel_base.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::url_detail {

using Ipv6Address = std::array<std::uint16_t, 8>;

// Parses the host text between "//" (or userinfo) and the port or path; returns the serialised host. A special
// scheme's host is a domain or IP address; a non-special scheme's host is opaque (is_opaque).
[[nodiscard]] Result<std::string> parse_host(std::string_view input, bool is_opaque);

// The IPv4 parser proper, for a domain that ends in a number ("1.2.3.4", "0x7f.1", "2130706433").
[[nodiscard]] Result<std::uint32_t> parse_ipv4(std::string_view input);
[[nodiscard]] std::string serialize_ipv4(std::uint32_t address);
// The text inside the square brackets.
[[nodiscard]] Result<Ipv6Address> parse_ipv6(std::string_view input);
// Compressed form without brackets: the first longest run of two or more zero pieces becomes "::".
[[nodiscard]] std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace ostrel::url_detail
