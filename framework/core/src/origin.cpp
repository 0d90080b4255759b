// URL parts and origins. All URL reading of the framework goes through parse_url_parts, which uses the
// application-wide WHATWG parser, so the framework reads an address exactly as the web views do.

#include "framework/origin.h"

#include <fmt/format.h>

#include "base/url.h"

namespace ostrel::framework {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    return ostrel::default_port(scheme);
}

Result<UrlParts> parse_url_parts(std::string_view url) {
    auto parsed = TRY(parse_url(url));
    UrlParts parts;
    parts.scheme = std::move(parsed.scheme);
    parts.host = parsed.host.value_or("");
    parts.port = parsed.port;
    parts.path = std::move(parsed.path);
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
