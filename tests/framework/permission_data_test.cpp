// The application's compiled-in permission data as the permission authority resolves it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "app_permissions.h"

namespace ostrel::framework {
namespace {

const Manifest& manifest(const PermissionData& data, const std::string& name) {
    for (const auto& m : data.manifests) {
        if (m.name == name) return m;
    }
    throw std::runtime_error("no manifest " + name);
}

TEST(AppPermissions, ManifestsHoldAllowAndDenyPairs) {
    auto data = app_permission_data();
    ASSERT_TRUE(data) << data.error().full_text();
    EXPECT_EQ(data->manifests.size(), 17u);
    for (const auto& m : data->manifests) {
        for (const auto& [id, permission] : m.permissions) {
            const bool allow = id.starts_with("allow-");
            const auto partner = (allow ? "deny-" : "allow-") + id.substr(allow ? 6 : 5);
            EXPECT_TRUE(m.permissions.contains(partner)) << m.name << ":" << id;
        }
    }
    const auto& keelbay = manifest(*data, "keelbay");
    EXPECT_EQ(keelbay.permissions.size(), 22u);
    EXPECT_FALSE(keelbay.default_set);
    EXPECT_EQ(keelbay.permissions.at("allow-cmd-sidecar-health").allowed_commands,
              std::vector<std::string>{"cmd_sidecar_health"});
    EXPECT_EQ(keelbay.permissions.at("deny-open-desktop-window").denied_commands,
              std::vector<std::string>{"open_desktop_window"});

    const auto& event = manifest(*data, "core:event");
    std::vector<std::string> ids;
    for (const auto& [id, permission] : event.permissions) ids.push_back(id);
    EXPECT_THAT(ids, ::testing::ElementsAre("allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten",
                                            "deny-emit", "deny-emit-to", "deny-listen", "deny-unlisten"));
    EXPECT_EQ(event.default_set,
              (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
    EXPECT_EQ(manifest(*data, "core").permissions.size(), 0u);
    EXPECT_EQ(manifest(*data, "core").default_set->size(), 9u);
}

TEST(AppPermissions, StaticCapabilitiesGrantOnlyListeningToOwnPages) {
    auto data = app_permission_data();
    ASSERT_TRUE(data);
    auto authority = PermissionAuthority::create(*data, "app://localhost");
    ASSERT_TRUE(authority) << authority.error().full_text();
    const std::string local = "app://localhost/splash.html";
    const std::string hub = "http://127.0.0.1:8000/?monitor=0";
    const auto admitted = [&](const char* command, const char* window, const std::string& url) {
        return authority->check(command, Caller{window, window, url}).has_value();
    };
    for (const char* window : {"first-run", "splash", "main-0", "main-12"}) {
        EXPECT_TRUE(admitted("plugin:event|listen", window, local)) << window;
        EXPECT_TRUE(admitted("plugin:event|unlisten", window, local)) << window;
        EXPECT_FALSE(admitted("plugin:event|emit", window, local)) << window;
        EXPECT_FALSE(admitted("plugin:event|listen", window, hub)) << window;
    }
    for (const char* window : {"desktop-1", "main", "Main-0", "splash-2"}) {
        EXPECT_FALSE(admitted("plugin:event|listen", window, local)) << window;
    }
    for (const char* command : {"plugin:keelbay|app_version", "plugin:keelbay|cmd_get_role", "plugin:dialog|message",
                                "plugin:process|exit", "plugin:updater|check", "plugin:window|show"}) {
        EXPECT_FALSE(admitted(command, "main-0", local)) << command;
        EXPECT_FALSE(admitted(command, "main-0", hub)) << command;
    }
}

TEST(AppPermissions, TheHubGrantResolvesAgainstTheKeelbayManifest) {
    auto authority = PermissionAuthority::create(*app_permission_data(), "app://localhost");
    ASSERT_TRUE(authority);
    Capability grant{.identifier = "hub-origin-updater",
                     .local = false,
                     .remote_urls = {"http://127.0.0.1:8000/*"},
                     .windows = {"main-*"}};
    for (const char* command : {"check-update", "install-update", "app-version", "list-monitors", "open-desktop-window",
                                "close-desktop-window", "list-desktop-windows"}) {
        grant.permissions.push_back(fmt::format("keelbay:allow-{}", command));
    }
    ASSERT_TRUE(authority->add_capability(grant));
    const auto hub = [](const char* window) { return Caller{window, window, "http://127.0.0.1:8000/?monitor=0"}; };
    EXPECT_TRUE(authority->check("plugin:keelbay|check_update", hub("main-0")));
    EXPECT_TRUE(authority->check("plugin:keelbay|list_desktop_windows", hub("main-1")));
    EXPECT_FALSE(authority->check("plugin:keelbay|cmd_set_role", hub("main-0")));
    EXPECT_FALSE(authority->check("plugin:keelbay|check_update", hub("desktop-1")));
    EXPECT_FALSE(authority->check("plugin:event|listen", hub("main-0")));
    EXPECT_FALSE(authority->add_capability(
        Capability{.identifier = "typo", .windows = {"main-*"}, .permissions = {"keelbay:allow-check_update"}}));
}

}  // namespace
}  // namespace ostrel::framework
