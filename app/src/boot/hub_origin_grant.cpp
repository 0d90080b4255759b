#include "boot/hub_origin_grant.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/url.h"

namespace ostrel {
namespace {

// The web-UI commands the hub's pages may call, in the order they are granted.
constexpr std::array<std::string_view, 7> kGrantedCommands = {
    "check_update",        "install_update",       "app_version",          "list_monitors",
    "open_desktop_window", "close_desktop_window", "list_desktop_windows",
};

// "keelbay:allow-check-update" for check_update.
std::string allow_permission(std::string_view command) {
    std::string name(command);
    for (char& c : name) {
        if (c == '_') c = '-';
    }
    return fmt::format("keelbay:allow-{}", name);
}

// The URL as a quoted string: quotes, backslashes and control characters escaped, so that a URL with odd bytes
// still reads as one value in the message.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

Result<std::string> hub_origin_pattern(std::string_view hub_url) {
    auto url = parse_url(hub_url);
    if (!url) return failf("hub url {} is not a valid URL: {}", quoted(hub_url), url.error().plain_text());
    if (!url->host || url->host->empty()) return failf("hub url {} has no host", quoted(hub_url));
    // The parser has already dropped a port equal to the scheme's default.
    if (url->port) return fmt::format("{}://{}:{}/*", url->scheme, *url->host, *url->port);
    return fmt::format("{}://{}/*", url->scheme, *url->host);
}

framework::Capability hub_origin_capability(std::string pattern) {
    framework::Capability capability;
    capability.identifier = std::string(kHubOriginCapability);
    capability.description = "";
    capability.local = false;
    capability.remote_urls = {std::move(pattern)};
    capability.windows = {"main-*"};
    capability.webviews = {};
    for (const std::string_view command : kGrantedCommands) capability.permissions.push_back(allow_permission(command));
    return capability;
}

Result<void> grant_updater_to_hub_origin(const framework::AppHandle& app, std::string_view hub_url) {
    std::string pattern = TRY(hub_origin_pattern(hub_url));
    if (auto added = app.add_capability(hub_origin_capability(pattern)); !added) {
        return failf("could not grant {} access to the updater commands: {}", pattern, added.error().full_text());
    }
    log::get("keel_bay_v2::acl")->info("updater commands granted to hub origin {}", pattern);
    return {};
}

}  // namespace ostrel
