#pragma once
// The permission authority: which page may invoke which plugin command.
//
// Manifests (one per plugin, named like the plugin, or "core:NAME" for the framework's own plugins) define
// permissions, each allowing or denying commands. Capabilities grant permissions ("MANIFEST:PERMISSION", or a
// manifest name alone for its default set) to pages by window label glob and by origin: local (the
// application's own origin) and/or remote URL patterns. Capabilities come from the compiled-in data and can be
// added while running. A plugin command is admitted when some capability that matches the caller allows it and
// none denies it; otherwise it is refused with "Command NAME not allowed by ACL". Application commands have no
// manifest: they are admitted for the application's own pages only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/lock.h"
#include "framework/commands.h"

namespace ostrel::framework {

struct Permission {
    std::string identifier;  // "allow-list-monitors"
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    friend bool operator==(const Permission&, const Permission&) = default;
};

struct Manifest {
    std::string name;                                     // "keelbay", "core:event"
    std::optional<std::vector<std::string>> default_set;  // permission identifiers granted by the name alone
    std::map<std::string, Permission> permissions;        // by identifier
    std::map<std::string, std::vector<std::string>> permission_sets;
};

struct Capability {
    std::string identifier;
    std::string description;
    bool local = true;                     // pages of the application's own origin
    std::vector<std::string> remote_urls;  // origins as URL patterns, e.g. "http://127.0.0.1:8000/*"
    std::vector<std::string> windows;      // label globs, "*" matches any run of characters
    std::vector<std::string> webviews;     // label globs; empty: no web-view filter
    std::vector<std::string> permissions;  // "MANIFEST:PERMISSION" or "MANIFEST" (its default set)
};

// The permission data compiled into an application.
struct PermissionData {
    std::vector<Manifest> manifests;
    std::vector<Capability> capabilities;
};

// Reads permission data from JSON text:
//   {"manifests": [{"name": "...", "default": [...] | null, "commands": [...], "permissions": [{"identifier":
//     "...", "allow": [...], "deny": [...]}], "sets": {"name": [...]}}],
// where "commands" defines "allow-NAME" and "deny-NAME" for each command ("_" written as "-").
//    "capabilities": [{"identifier": "...", "description": "...", "local": true, "remote": [...],
//     "windows": [...], "webviews": [...], "permissions": [...]}]}
Result<PermissionData> parse_permission_data(std::string_view json_text);

// True when `label` matches the glob (only "*" is special; it matches any run of characters, "/" included).
bool label_matches_glob(std::string_view glob, std::string_view label);

// True when `url` is of the remote URL pattern's origin: exact scheme, host and (effective) port. The path
// plays no part: a page can change its own path at will.
bool url_matches_pattern(std::string_view pattern, std::string_view url);

// A remote URL pattern names one whole origin: "SCHEME://HOST[:PORT]/*", nothing else.
Result<void> check_remote_pattern(std::string_view pattern);

class PermissionAuthority {
public:
    // `app_origin` is the application's own origin, e.g. "app://localhost".
    static Result<PermissionAuthority> create(PermissionData data, std::string app_origin);

    PermissionAuthority(PermissionAuthority&&) noexcept;
    PermissionAuthority& operator=(PermissionAuthority&&) noexcept;
    ~PermissionAuthority();

    // Resolves the capability against the manifests and adds it. Fails, adding nothing, when a permission it
    // names is unknown, when a remote pattern is not a whole origin, or when a capability with the same
    // identifier exists.
    Result<void> add_capability(Capability capability);

    // Admits or refuses one invoke. `command` is the name as the page sent it ("plugin:keelbay|app_version" or
    // a bare application command name). The refusal's text is "Command {command} not allowed by ACL".
    [[nodiscard]] Result<void> check(std::string_view command, const Caller& caller) const;

    // True when the URL is of the application's own origin.
    [[nodiscard]] bool is_local(std::string_view url) const;

private:
    struct State;
    explicit PermissionAuthority(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The manifest consulted for a plugin: the framework's own plugins ("event", "window", ...) use "core:NAME".
std::string manifest_name_for_plugin(std::string_view plugin);

}  // namespace ostrel::framework
