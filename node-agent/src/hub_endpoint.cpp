/*
 * Splits a hub URL into an origin and a path prefix, accepting only http or https with a plain
 * host.
 */
#include "hub_endpoint.h"

#include <cctype>

#include "base/text.h"

namespace ostrel::agent {

Result<HubEndpoint> parse_hub_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return failf("\"{}\" is not an http or https URL", url);
    // Only the scheme is lowercased; the authority is kept exactly as written.
    const std::string scheme = ascii_lowercase(url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return failf("\"{}\" is not an http or https URL", url);

    auto rest = url.substr(scheme_end + 3);
    // The test runs on everything after the scheme, path included, so a "?" or "#" anywhere is
    // refused.
    if (rest.find_first_of("?#") != std::string_view::npos) return failf("\"{}\" may not carry a query", url);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    auto path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (authority.empty()) return failf("\"{}\" has no host", url);
    if (authority.find('@') != std::string_view::npos) return failf("\"{}\" may not carry user info", url);
    for (unsigned char c : authority) {
        if (std::isspace(c) || std::iscntrl(c)) return failf("\"{}\" has an invalid host", url);
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return HubEndpoint{scheme + "://" + std::string(authority), std::string(path)};
}

}  // namespace ostrel::agent
