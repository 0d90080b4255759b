#include "records/hub_address.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"

namespace ostrel {

std::expected<std::string, std::string> normalize_hub_address(std::string_view input) {
    std::string_view trimmed = trim_unicode_white_space(input);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    // Input made only of whitespace and slashes, such as " / ", ends here.
    if (trimmed.empty()) return std::unexpected("enter a hub address");

    // Any "://" counts as a scheme separator, even after something that is no scheme; the parser then rejects it.
    const std::string candidate =
        trimmed.find("://") != std::string_view::npos ? std::string(trimmed) : "http://" + std::string(trimmed);
    const Result<Url> parsed = parse_url(candidate);
    if (!parsed)
        return std::unexpected(fmt::format("{} is not a valid address ({})", trimmed, parsed.error().plain_text()));
    const Url& url = *parsed;

    if (url.scheme != "http" && url.scheme != "https") {
        return std::unexpected(fmt::format("{}:// is not supported — use http:// or https://", url.scheme));
    }
    if (!url.host || url.host->empty()) return std::unexpected(fmt::format("{} has no host", trimmed));

    if (url.port) return fmt::format("{}://{}:{}", url.scheme, *url.host, *url.port);
    if (url.scheme == "http") return fmt::format("http://{}:8000", *url.host);
    return fmt::format("https://{}", *url.host);
}

}  // namespace ostrel
