#pragma once
// The canonical form of a hub address as a client stores it in role.json: "http://host:port" (port 8000 when
// none is given), "https://host" or "https://host:port". Users type addresses loosely ("office-mac",
// "10.0.0.4:8000/"); the first-run page shows the error text under the address field.

#include <expected>
#include <string>
#include <string_view>

namespace ostrel {

// Returns the canonical address, or the message to show. Pure: no state, no logging. A canonical address
// normalises to itself.
[[nodiscard]] std::expected<std::string, std::string> normalize_hub_address(std::string_view input);

}  // namespace ostrel
