#include "hub_address.h"

#include <fmt/format.h>

#include "base/url.h"

namespace ostrel {

namespace {

// The code points with the Unicode White_Space property, UTF-8 encoded.
constexpr std::string_view kUnicodeWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",                                                                  // U+2028 line separator
    "\xE2\x80\xA9",                                                                  // U+2029 paragraph separator
    "\xE2\x80\xAF",                                                                  // U+202F narrow no-break space
    "\xE2\x81\x9F",                                                                  // U+205F medium mathematical space
    "\xE3\x80\x80",                                                                  // U+3000 ideographic space
};

std::string_view trim_unicode_white_space(std::string_view text) {
    bool trimmed = true;
    while (trimmed) {
        trimmed = false;
        for (const std::string_view space : kUnicodeWhiteSpace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                trimmed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                trimmed = true;
            }
        }
    }
    return text;
}

}  // namespace

std::expected<std::string, std::string> normalize_hub_address(std::string_view input) {
    std::string_view trimmed = trim_unicode_white_space(input);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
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
