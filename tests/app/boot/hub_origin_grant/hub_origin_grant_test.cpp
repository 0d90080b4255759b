// The hub-origin grant: the origin pattern, the capability, and the permission authority's decisions with it.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_permissions.h"
#include "boot/hub_origin_grant.h"
#include "framework/permissions.h"

namespace ostrel {
namespace {

TEST(HubOriginPattern, Table) {
    struct Case {
        std::string hub_url;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8000", "http://127.0.0.1:8000/*"},
        {"http://127.0.0.1:8000/", "http://127.0.0.1:8000/*"},
        {"http://hub.lan:80", "http://hub.lan/*"},
        {"https://hub.example:443/", "https://hub.example/*"},
        {"https://hub.example", "https://hub.example/*"},
        {"http://hub.example:443", "http://hub.example:443/*"},
        {"https://hub.example:80", "https://hub.example:80/*"},
        {"http://Hub.Example:8000/some/path?q=1#frag", "http://hub.example:8000/*"},
        {"http://user:secret@10.0.0.5:8000/", "http://10.0.0.5:8000/*"},
        {"http://[::1]:8000", "http://[::1]:8000/*"},
        {"http://[FE80::1]/", "http://[fe80::1]/*"},
        {"HTTP://hub-server.local.:8000", "http://hub-server.local.:8000/*"},
    };
    for (const auto& [hub_url, pattern] : cases) {
        const auto built = hub_origin_pattern(hub_url);
        ASSERT_TRUE(built.has_value()) << hub_url << ": " << built.error().full_text();
        EXPECT_EQ(*built, pattern) << hub_url;
    }
}

TEST(HubOriginPattern, RefusedUrlsAreQuoted) {
    const auto unparsable = hub_origin_pattern("http://exa mple:8000");
    ASSERT_FALSE(unparsable.has_value());
    EXPECT_THAT(unparsable.error().plain_text(),
                ::testing::StartsWith(R"(hub url "http://exa mple:8000" is not a valid URL: )"));

    const auto odd = hub_origin_pattern("not a \"url\"\\\n");
    ASSERT_FALSE(odd.has_value());
    EXPECT_THAT(odd.error().plain_text(), ::testing::StartsWith(R"(hub url "not a \"url\"\\\n" is not a valid URL: )"));

    const auto no_host = hub_origin_pattern("file:///srv/hub");
    ASSERT_FALSE(no_host.has_value());
    EXPECT_EQ(no_host.error().plain_text(), R"(hub url "file:///srv/hub" has no host)");
}

TEST(HubOriginCapability, SevenPermissionsForMainWindowsOfTheHubOrigin) {
    const framework::Capability capability = hub_origin_capability("http://127.0.0.1:8000/*");
    EXPECT_EQ(capability.identifier, "hub-origin-updater");
    EXPECT_EQ(capability.description, "");
    EXPECT_FALSE(capability.local);
    EXPECT_EQ(capability.remote_urls, std::vector<std::string>{"http://127.0.0.1:8000/*"});
    EXPECT_EQ(capability.windows, std::vector<std::string>{"main-*"});
    EXPECT_TRUE(capability.webviews.empty());
    EXPECT_EQ(capability.permissions,
              (std::vector<std::string>{"keelbay:allow-check-update", "keelbay:allow-install-update",
                                        "keelbay:allow-app-version", "keelbay:allow-list-monitors",
                                        "keelbay:allow-open-desktop-window", "keelbay:allow-close-desktop-window",
                                        "keelbay:allow-list-desktop-windows"}));
}

// With the application's own permission data: the seven commands for "main-" windows on the hub's origin, and
// nothing for other windows, other origins or the commands that stay refused.
TEST(HubOriginCapability, AuthorityAdmitsOnlyTheGrantedCallers) {
    auto authority = framework::PermissionAuthority::create(app_permission_data().value(), "app://localhost");
    ASSERT_TRUE(authority.has_value()) << authority.error().full_text();
    ASSERT_TRUE(authority->add_capability(hub_origin_capability(hub_origin_pattern("http://127.0.0.1:8000").value())));

    const auto caller = [](std::string label, std::string url) {
        return framework::Caller{label, label, std::move(url)};
    };
    const auto allowed = [&](const std::string& command, const framework::Caller& who) {
        return authority->check("plugin:keelbay|" + command, who).has_value();
    };
    for (const char* command : {"check_update", "install_update", "app_version", "list_monitors", "open_desktop_window",
                                "close_desktop_window", "list_desktop_windows"}) {
        EXPECT_TRUE(allowed(command, caller("main-0", "http://127.0.0.1:8000/?monitor=0"))) << command;
        EXPECT_TRUE(allowed(command, caller("main-1", "http://127.0.0.1:8000/deep/page#x"))) << command;
        EXPECT_FALSE(allowed(command, caller("desktop-1", "http://127.0.0.1:8000/"))) << command;
        EXPECT_FALSE(allowed(command, caller("main-0", "http://127.0.0.1:8001/"))) << command;
        EXPECT_FALSE(allowed(command, caller("main-0", "http://localhost:8000/"))) << command;
        EXPECT_FALSE(allowed(command, caller("main-0", "https://127.0.0.1:8000/"))) << command;
        EXPECT_FALSE(allowed(command, caller("main-0", "http://127.0.0.1.evil:8000/"))) << command;
    }
    for (const char* command : {"cmd_get_role", "cmd_set_role", "cmd_reset_role", "cmd_sidecar_health"}) {
        const auto refused =
            authority->check(std::string("plugin:keelbay|") + command, caller("main-0", "http://127.0.0.1:8000/"));
        ASSERT_FALSE(refused.has_value()) << command;
        EXPECT_EQ(refused.error().plain_text(),
                  std::string("Command plugin:keelbay|") + command + " not allowed by ACL");
    }
    // A second grant under the same name is refused, and says so.
    EXPECT_FALSE(authority->add_capability(hub_origin_capability("http://127.0.0.1:8000/*")).has_value());
}

}  // namespace
}  // namespace ostrel
