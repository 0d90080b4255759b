#pragma once
// A hub URL split into what the HTTP client needs: "scheme://host:port" and a path prefix that goes before
// every route (a hub served below a path keeps it).

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::agent {

struct HubEndpoint {
    std::string origin;       // "http://127.0.0.1:8000"
    std::string path_prefix;  // "" or "/hub", never ending in "/"

    [[nodiscard]] std::string url_for(std::string_view route) const { return path_prefix + std::string(route); }
};

// Accepts http and https URLs with a host; no user info, query or fragment.
Result<HubEndpoint> parse_hub_url(std::string_view url);

}  // namespace ostrel::agent
