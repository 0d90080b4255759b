// libFuzzer target for the URL parser and hub address normalisation, the readers of addresses that users type
// and that peers report. Besides memory errors it checks the properties callers rely on:
// - a failure's text is one of the parser's documented texts;
// - href is a fixed point: it parses back to the same URL;
// - a normalised hub address is http or https and normalises to itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"
#include "records/hub_address.h"

namespace {

void check(bool condition, const char* what, std::string_view detail) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
        std::abort();
    }
}

bool is_parser_error_text(const std::string& text) {
    using namespace ostrel::url_error;
    for (const std::string_view known : {kEmptyHost, kInvalidPort, kInvalidIpv4, kInvalidIpv6, kInvalidDomainCharacter,
                                         kInvalidIdn, kRelativeWithoutBase}) {
        if (text == known) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const auto url = ostrel::parse_url(input);
    if (url) {
        const std::string href = url->href();
        const auto again = ostrel::parse_url(href);
        check(again.has_value(), "href parses", href);
        check(again->href() == href, "href is a fixed point", href);
        check(*again == *url, "href parses to the same URL", href);
    } else {
        check(is_parser_error_text(url.error().plain_text()), "known failure text", url.error().plain_text());
    }

    const auto normalized = ostrel::normalize_hub_address(input);
    if (normalized) {
        check(normalized->starts_with("http://") || normalized->starts_with("https://"), "http or https", *normalized);
        const auto again = ostrel::normalize_hub_address(*normalized);
        check(again.has_value() && *again == *normalized, "normalising is idempotent", *normalized);
    } else {
        check(!normalized.error().empty(), "a message", input);
    }
    return 0;
}
