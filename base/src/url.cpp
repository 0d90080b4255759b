/*
 * Looks up the special schemes and their default ports in one table, and turns a parsed Url back
 * into text. href joins the fields with their delimiters. origin gives scheme, host and port for
 * special non-file schemes that have a host, and "null" otherwise.
 */
#include "base/url.h"

#include <array>
#include <utility>

namespace ostrel {

namespace {

constexpr std::array<std::pair<std::string_view, std::optional<std::uint16_t>>, 6> kSpecialSchemes{{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
    {"file", std::nullopt},
}};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    for (const auto& [name, port] : kSpecialSchemes) {
        if (name == scheme) return true;
    }
    return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    for (const auto& [name, port] : kSpecialSchemes) {
        // "file" is special but yields nullopt here, the same as an unknown scheme.
        if (name == scheme) return port;
    }
    return std::nullopt;
}

bool Url::is_special() const {
    return is_special_scheme(scheme);
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        // Credentials are written when either part is non-empty: an empty username with password
        // "x" gives ":x@".
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    } else if (!has_opaque_path && path.starts_with("//")) {
        // Without "/." the first empty segment would read back as an authority.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    if (!is_special() || scheme == "file" || !host) return "null";
    std::string out = scheme + "://" + *host;
    if (port) out += fmt::format(":{}", *port);
    return out;
}

}  // namespace ostrel
