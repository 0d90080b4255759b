// Reads one address per line on standard input and prints, per line, one JSON object with what the URL parser
// and the hub address normalisation make of it. The differential test compares this output with Node's URL.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "records/hub_address.h"

namespace {

nlohmann::json describe(const std::string& input) {
    nlohmann::json out = {{"input", input}};
    const auto url = ostrel::parse_url(input);
    out["ok"] = url.has_value();
    if (url) {
        out["href"] = url->href();
        out["scheme"] = url->scheme;
        out["host"] = url->host ? nlohmann::json(*url->host) : nlohmann::json(nullptr);
        out["port"] = url->port ? nlohmann::json(*url->port) : nlohmann::json(nullptr);
        out["origin"] = url->origin();
    } else {
        out["error"] = url.error().plain_text();
    }
    const auto normalized = ostrel::normalize_hub_address(input);
    if (normalized) {
        out["normalized"] = *normalized;
    } else {
        out["normalize_error"] = normalized.error();
    }
    return out;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        // Invalid UTF-8 in the input is echoed with U+FFFD rather than aborting the whole run.
        std::cout << describe(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    return 0;
}
