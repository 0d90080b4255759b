// The permission authority: resolves capabilities against manifests and admits or refuses commands.

#include "framework/permissions.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "framework/origin.h"

namespace ostrel::framework {
namespace {

// One capability with its permissions resolved into command names.
struct ResolvedCapability {
    // The capability as given, with its windows, webviews and origins, which matches reads for
    // each call.
    Capability capability;
    // Holds the commands of every permission the capability resolved to, qualified by plugin so
    // that check can compare them directly with the invoked command name.
    std::set<std::string> allowed;  // "plugin:NAME|COMMAND" for plugin commands
    // A name in this set refuses the command even if this capability or another matching
    // capability allows it.
    std::set<std::string> denied;
};

// The framework's own plugins, whose manifests are named "core:NAME".
constexpr std::string_view kCorePlugins[] = {"event", "window",    "webview", "app", "path",
                                             "image", "resources", "menu",    "tray"};

// The plugin name a manifest's commands are invoked under: "core:event" -> "event", "keelbay" -> "keelbay".
std::string plugin_for_manifest(std::string_view manifest) {
    // Strips the five-character "core:" prefix. Any other name is used unchanged.
    if (manifest.starts_with("core:")) return std::string(manifest.substr(5));
    return std::string(manifest);
}

// Only '*' is special and matches any run, including an empty one; every other byte must match
// exactly. Trace of "*a" against "ba": the star records mark 0, 'a' fails against 'b', the
// backtrack moves mark to 1, and 'a' then matches 'a'. An empty glob matches only empty text.
bool glob_match(std::string_view glob, std::string_view text) {
    // Iterative "*" matching with one backtrack point: linear enough for labels and paths.
    std::size_t g = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            mark = t;
        } else if (g < glob.size() && glob[g] == text[t]) {
            ++g;
            ++t;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

}  // namespace

bool label_matches_glob(std::string_view glob, std::string_view label) {
    return glob_match(glob, label);
}

// Compares origins only: the pattern's path is ignored, and parse_origin fills in a missing
// default port. Either side failing to parse means no match.
bool url_matches_pattern(std::string_view pattern, std::string_view url) {
    auto wanted = parse_origin(pattern);
    auto actual = parse_origin(url);
    return wanted && actual && *wanted == *actual;
}

Result<void> check_remote_pattern(std::string_view pattern) {
    auto parsed = parse_url(pattern);
    if (!parsed || !parsed->host || parsed->host->empty()) {
        return failf("remote URL pattern {} is not an absolute URL with a host", pattern);
    }
    // A document can move itself anywhere within its origin (history.replaceState), so only a whole origin
    // can be granted.
    if (parsed->path != "/*" || parsed->query || parsed->fragment || !parsed->username.empty() ||
        !parsed->password.empty()) {
        return failf(
            "remote URL pattern {} must name a whole origin, as SCHEME://HOST[:PORT]/*: grants cannot be "
            "narrowed to a path",
            pattern);
    }
    return {};
}

// The inverse of plugin_for_manifest for the framework's own plugins: "event" gives "core:event",
// and names outside kCorePlugins are returned unchanged.
std::string manifest_name_for_plugin(std::string_view plugin) {
    if (std::ranges::find(kCorePlugins, plugin) != std::end(kCorePlugins)) return fmt::format("core:{}", plugin);
    return std::string(plugin);
}

// manifests is keyed by manifest name, and capabilities keeps its insertion order. app_origin
// decides which callers count as local.
struct PermissionAuthority::State {
    std::map<std::string, Manifest> manifests;
    std::vector<ResolvedCapability> capabilities;
    std::string app_origin;

    // Resolves one permission reference ("MANIFEST:ID" or "MANIFEST" for its default set) into commands.
    Result<void> resolve(const std::string& reference, ResolvedCapability& into, int depth = 0) const {
        // depth rises by one for each nested set member, so a chain of more than eight nested
        // references fails with this message whether or not it loops.
        if (depth > 8) return failf("permission {} refers to itself", reference);
        // The manifest name may itself contain ":" ("core:event:allow-listen"): take the longest known prefix.
        const Manifest* manifest = nullptr;
        std::string identifier;
        // An exact manifest name means its default set.
        if (auto whole = manifests.find(reference); whole != manifests.end()) {
            manifest = &whole->second;
            identifier = "default";
        } else {
            // Tries the colons from right to left, so the longest prefix naming a manifest wins.
            // For "core:event:allow-listen", "core:event" is found first and the identifier is
            // "allow-listen". A colon at position 0 ends the search.
            for (auto colon = reference.rfind(':'); colon != std::string::npos && colon > 0;
                 colon = reference.rfind(':', colon - 1)) {
                if (auto found = manifests.find(reference.substr(0, colon)); found != manifests.end()) {
                    manifest = &found->second;
                    identifier = reference.substr(colon + 1);
                    break;
                }
            }
        }
        if (manifest == nullptr) return failf("permission {} not found: no manifest for it", reference);
        const std::string plugin = plugin_for_manifest(manifest->name);
        // Each command is stored as "plugin:PLUGIN|COMMAND", with the plugin name derived from the
        // manifest, which is the form check receives.
        const auto add_permission = [&](const Permission& permission) {
            for (const auto& command : permission.allowed_commands) {
                into.allowed.insert(fmt::format("plugin:{}|{}", plugin, command));
            }
            for (const auto& command : permission.denied_commands) {
                into.denied.insert(fmt::format("plugin:{}|{}", plugin, command));
            }
        };
        // An explicit "MANIFEST:default" resolves the same way as the bare manifest name.
        if (identifier == "default") {
            if (!manifest->default_set) return failf("permission {} not found: no default set", reference);
            for (const auto& member : *manifest->default_set) {
                TRY(resolve_member(*manifest, member, into, depth));
            }
            return {};
        }
        // A permission is looked up before a set, so a name defined as both resolves to the
        // permission.
        if (auto found = manifest->permissions.find(identifier); found != manifest->permissions.end()) {
            add_permission(found->second);
            return {};
        }
        if (auto set = manifest->permission_sets.find(identifier); set != manifest->permission_sets.end()) {
            for (const auto& member : set->second) TRY(resolve_member(*manifest, member, into, depth));
            return {};
        }
        return failf("permission {} not found", reference);
    }

    // A member of a default set or permission set: a permission of the same manifest, or a full reference.
    Result<void> resolve_member(const Manifest& manifest, const std::string& member, ResolvedCapability& into,
                                int depth) const {
        // A member naming a permission or set of this same manifest is qualified with the manifest
        // name. Any other member is read as a full reference, which can point into another
        // manifest.
        if (manifest.permissions.contains(member) || manifest.permission_sets.contains(member)) {
            return resolve(fmt::format("{}:{}", manifest.name, member), into, depth + 1);
        }
        return resolve(member, into, depth + 1);
    }

    // All references add to one ResolvedCapability. The first reference that fails rejects the
    // whole capability, with its identifier added to the error.
    Result<ResolvedCapability> resolve_capability(Capability capability) const {
        ResolvedCapability resolved;
        for (const auto& reference : capability.permissions) {
            TRY_CONTEXT(resolve(reference, resolved),
                        fmt::format("capability {} cannot be resolved", capability.identifier));
        }
        resolved.capability = std::move(capability);
        return resolved;
    }

    bool origin_is_local(std::string_view url) const { return same_origin(url, app_origin); }

    // A capability applies only if some window glob matches, so an empty windows list never
    // matches. An empty webviews list accepts any webview. A local caller needs capability.local,
    // and a remote caller needs a remote pattern with the same origin.
    bool matches(const ResolvedCapability& entry, const Caller& caller, bool local) const {
        const auto& capability = entry.capability;
        if (!std::ranges::any_of(capability.windows,
                                 [&](const auto& glob) { return glob_match(glob, caller.window_label); })) {
            return false;
        }
        if (!capability.webviews.empty() && !std::ranges::any_of(capability.webviews, [&](const auto& glob) {
                return glob_match(glob, caller.webview_label);
            })) {
            return false;
        }
        if (local) return capability.local;
        return std::ranges::any_of(capability.remote_urls,
                                   [&](const auto& pattern) { return url_matches_pattern(pattern, caller.url); });
    }
};

PermissionAuthority::PermissionAuthority(std::unique_ptr<State> state) : state_(std::move(state)) {}
PermissionAuthority::PermissionAuthority(PermissionAuthority&&) noexcept = default;
PermissionAuthority& PermissionAuthority::operator=(PermissionAuthority&&) noexcept = default;
PermissionAuthority::~PermissionAuthority() = default;

// Manifests are stored before any capability is added, because add_capability resolves permissions
// against them. A repeated manifest name fails creation.
Result<PermissionAuthority> PermissionAuthority::create(PermissionData data, std::string app_origin) {
    auto state = std::make_unique<State>();
    state->app_origin = std::move(app_origin);
    for (auto& manifest : data.manifests) {
        auto name = manifest.name;
        if (!state->manifests.emplace(name, std::move(manifest)).second) {
            return failf("manifest {} is defined twice", name);
        }
    }
    PermissionAuthority authority(std::move(state));
    // The first capability that cannot be added fails the whole creation.
    for (auto& capability : data.capabilities) TRY(authority.add_capability(std::move(capability)));
    return authority;
}

// Duplicate identifiers and invalid remote patterns are refused before resolution. The entry is
// appended only after everything succeeds, so a failure leaves the existing capabilities
// unchanged.
Result<void> PermissionAuthority::add_capability(Capability capability) {
    const auto& identifier = capability.identifier;
    if (std::ranges::any_of(state_->capabilities,
                            [&](const auto& entry) { return entry.capability.identifier == identifier; })) {
        return failf("capability {} already exists", identifier);
    }
    for (const auto& pattern : capability.remote_urls) {
        TRY_CONTEXT(check_remote_pattern(pattern), fmt::format("capability {} cannot be added", identifier));
    }
    auto resolved = TRY(state_->resolve_capability(std::move(capability)));
    state_->capabilities.push_back(std::move(resolved));
    return {};
}

bool PermissionAuthority::is_local(std::string_view url) const {
    return state_->origin_is_local(url);
}

// Application commands are those split_plugin_command does not accept. Plugin commands go through
// every capability matching the caller. A deny in any of them refuses the command at once,
// whatever their order, and an allow from any of them admits it; with neither, the command is
// refused.
Result<void> PermissionAuthority::check(std::string_view command, const Caller& caller) const {
    const bool local = state_->origin_is_local(caller.url);
    const auto refuse = [&] { return failf("Command {} not allowed by ACL", command); };
    if (!split_plugin_command(command)) {
        // Application commands have no manifest: only the application's own pages may call them.
        if (local) return {};
        return refuse();
    }
    // The invoked name is compared as a whole with the "plugin:NAME|COMMAND" entries built by
    // resolve.
    const std::string name(command);
    bool allowed = false;
    for (const auto& entry : state_->capabilities) {
        if (!state_->matches(entry, caller, local)) continue;
        if (entry.denied.contains(name)) return refuse();
        allowed = allowed || entry.allowed.contains(name);
    }
    if (allowed) return {};
    return refuse();
}

// ---- reading permission data ------------------------------------------------------------------------------

namespace {
// A missing key or a value that is not an array gives an empty vector. An array item that is not a
// string throws a JSON type error, which parse_permission_data turns into a failure.
std::vector<std::string> strings_at(const nlohmann::json& object, const char* key) {
    std::vector<std::string> out;
    if (auto found = object.find(key); found != object.end() && found->is_array()) {
        for (const auto& item : *found) out.push_back(item.get<std::string>());
    }
    return out;
}
}  // namespace

// "manifests" is required, since at throws without it. "capabilities" and each manifest's
// "permissions" and "sets" are optional and default to empty.
Result<PermissionData> parse_permission_data(std::string_view json_text) {
    try {
        auto root = nlohmann::json::parse(json_text);
        PermissionData data;
        for (const auto& item : root.at("manifests")) {
            Manifest manifest;
            manifest.name = item.at("name").get<std::string>();
            // An absent or null "default" leaves the manifest without a default set. An empty
            // array gives a default set with no members, so "MANIFEST" then resolves to nothing
            // instead of failing.
            if (auto found = item.find("default"); found != item.end() && !found->is_null()) {
                manifest.default_set = strings_at(item, "default");
            }
            // "commands" is shorthand for the usual pair of each command: "allow-NAME" and "deny-NAME", with
            // the command's "_" written as "-".
            for (const auto& command : strings_at(item, "commands")) {
                std::string slug = command;
                std::ranges::replace(slug, '_', '-');
                for (const bool allow : {true, false}) {
                    Permission permission;
                    permission.identifier = fmt::format("{}-{}", allow ? "allow" : "deny", slug);
                    (allow ? permission.allowed_commands : permission.denied_commands).push_back(command);
                    auto identifier = permission.identifier;
                    if (!manifest.permissions.emplace(identifier, std::move(permission)).second) {
                        return failf("manifest {}: permission {} is defined twice", manifest.name, identifier);
                    }
                }
            }
            const auto permissions = item.value("permissions", nlohmann::json::array());
            for (const auto& entry : permissions) {
                Permission permission;
                permission.identifier = entry.at("identifier").get<std::string>();
                permission.allowed_commands = strings_at(entry, "allow");
                permission.denied_commands = strings_at(entry, "deny");
                auto identifier = permission.identifier;
                // An explicit permission that reuses a shorthand identifier fails like any other
                // duplicate.
                if (!manifest.permissions.emplace(identifier, std::move(permission)).second) {
                    return failf("manifest {}: permission {} is defined twice", manifest.name, identifier);
                }
            }
            const auto sets = item.value("sets", nlohmann::json::object());
            for (const auto& [name, members] : sets.items()) {
                // Each set must be an array of strings, or the conversion throws. A repeated key
                // keeps the last array.
                manifest.permission_sets[name] = members.get<std::vector<std::string>>();
            }
            data.manifests.push_back(std::move(manifest));
        }
        const auto capabilities = root.value("capabilities", nlohmann::json::array());
        for (const auto& item : capabilities) {
            Capability capability;
            capability.identifier = item.at("identifier").get<std::string>();
            capability.description = item.value("description", "");
            // A capability applies to the application's own pages unless "local" is false.
            capability.local = item.value("local", true);
            capability.remote_urls = strings_at(item, "remote");
            capability.windows = strings_at(item, "windows");
            capability.webviews = strings_at(item, "webviews");
            capability.permissions = strings_at(item, "permissions");
            data.capabilities.push_back(std::move(capability));
        }
        return data;
    } catch (const nlohmann::json::exception& error) {
        // Any JSON error, including a missing required key or a wrong type, is reported with its
        // own text under this context.
        return fail(ChainedError(error.what()).context("permission data is malformed"));
    }
}

}  // namespace ostrel::framework
