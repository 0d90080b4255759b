// Origin matching and the permission authority, without a backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/origin.h"
#include "framework/permissions.h"

namespace ostrel::framework {
namespace {

TEST(UrlPattern, MatchesOnlyTheExactOrigin) {
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8000/*", "http://127.0.0.1:8000/", true},
        {"http://127.0.0.1:8000/*", "http://127.0.0.1:8000/?monitor=0", true},
        {"http://127.0.0.1:8000/*", "http://127.0.0.1:8000/a/b#frag", true},
        {"http://127.0.0.1:8000/*", "HTTP://127.0.0.1:8000/", true},          // scheme case folds
        {"http://127.0.0.1:8000/*", "http://user:pw@127.0.0.1:8000/", true},  // userinfo is not the origin
        {"http://127.0.0.1:8000/*", "http://127.0.0.1.evil:8000/", false},
        {"http://127.0.0.1:8000/*", "http://127.0.0.1.evil.com:8000/", false},
        {"http://127.0.0.1:8000/*", "http://127.0.0.1:8000@evil.com/", false},
        {"http://127.0.0.1:8000/*", "http://evil.com@127.0.0.1:8001/", false},
        {"http://127.0.0.1:8000/*", "http://127.0.0.1:8001/", false},
        {"http://127.0.0.1:8000/*", "http://127.0.0.1/", false},
        {"http://127.0.0.1:8000/*", "https://127.0.0.1:8000/", false},
        {"http://127.0.0.1:8000/*", "ws://127.0.0.1:8000/", false},
        {"http://127.0.0.1:8000/*", "http://localhost:8000/", false},
        {"http://127.0.0.1:8000/*", "http://2130706433:8000/", true},  // the same address, spelled as one number
        {"http://127.0.0.1:8000/*", "http://127.0.0.2:8000/", false},
        {"http://127.0.0.1:8000/*", "app://localhost/index.html", false},
        {"http://127.0.0.1:8000/*", "not a url", false},
        {"http://hub.example/*", "http://hub.example./", false},  // a trailing dot is another host
        {"http://hub.example/*", "http://HUB.example:80/x", true},
        {"http://hub.example/*", "http://hub.example:8080/", false},
        {"http://hub.example/*", "http://hub.example.evil/", false},
        {"http://hub.example/*", "http://evilhub.example/", false},
        {"https://hub.example/*", "https://hub.example:443/", true},
        {"http://[::1]:8000/*", "http://[0:0:0:0:0:0:0:1]:8000/", true},
        {"http://[::1]:8000/*", "http://[::2]:8000/", false},
        {"http://[::1]:8000/*", "http://127.0.0.1:8000/", false},
        // The path plays no part: a page moves itself within its origin at will (history.replaceState).
        {"http://hub.example/*", "http://hub.example/app/x", true},
        {"http://hub.example/app/*", "http://hub.example/other", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_matches_pattern(c.pattern, c.url), c.matches) << c.pattern << " vs " << c.url;
    }
}

TEST(SameOrigin, SchemeHostAndEffectivePortMustAllAgree) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"app://localhost/", "app://localhost/index.html", true},
        {"app://localhost/", "app://localhost:1/", false},
        {"app://localhost:1/", "app://localhost:2/", false},
        {"app://localhost/", "http://localhost/", false},
        {"http://127.0.0.1:8000/", "http://127.0.0.1:8001/", false},
        {"http://127.0.0.1:8000/", "http://127.0.0.1/", false},
        {"http://127.0.0.1:8000/", "https://127.0.0.1:8000/", false},
        {"http://hub.example/", "http://hub.example:80/x", true},  // the default port, written or not
        {"https://hub.example/", "https://hub.example:443/", true},
        {"https://hub.example/", "https://hub.example:80/", false},
        {"http://hub.example/", "https://hub.example/", false},  // same host, each scheme's default port
        {"http://hub.example:443/", "https://hub.example/", false},
        {"ws://hub.example/", "http://hub.example/", false},
        {"http://[::1]:8000/", "http://[::1]:8001/", false},
        {"http://hub.example/", "not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(LabelGlob, StarMatchesAnyRun) {
    struct Case {
        const char* glob;
        const char* label;
        bool matches;
    };
    const Case cases[] = {
        {"main-*", "main-0", true},    {"main-*", "main-", true},
        {"main-*", "main", false},     {"main-*", "Main-0", false},
        {"main-*", "xmain-0", false},  {"splash", "splash", true},
        {"splash", "splash-2", false}, {"*", "", true},
        {"a*b*c", "aXbYc", true},      {"a*b*c", "aXbY", false},
        {"*-1", "desktop-1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(label_matches_glob(c.glob, c.label), c.matches) << c.glob << " " << c.label;
}

PermissionData sample_data() {
    auto data = parse_permission_data(R"({
      "manifests": [
        {"name": "core", "default": ["core:event:default"]},
        {"name": "core:event", "commands": ["emit", "listen", "unlisten"], "default": ["allow-listen", "allow-unlisten"]},
        {"name": "demo", "default": null, "commands": ["read", "write"],
         "permissions": [{"identifier": "allow-everything", "allow": ["read", "write"]}],
         "sets": {"readers": ["allow-read"]}}
      ],
      "capabilities": [
        {"identifier": "core-for-main", "local": true, "windows": ["main-*"], "permissions": ["core"]},
        {"identifier": "remote-readers", "local": false, "remote": ["http://127.0.0.1:8000/*"],
         "windows": ["main-*"], "permissions": ["demo:readers"]}
      ]
    })");
    EXPECT_TRUE(data) << data.error().full_text();
    return *data;
}

Caller at(std::string label, std::string url) {
    return Caller{label, label, std::move(url)};
}

TEST(PermissionAuthority, GrantsByWindowOriginAndResolvedPermissions) {
    auto authority = PermissionAuthority::create(sample_data(), "app://localhost");
    ASSERT_TRUE(authority) << authority.error().full_text();
    const std::string local = "app://localhost/index.html";
    const std::string remote = "http://127.0.0.1:8000/";
    struct Case {
        const char* command;
        Caller caller;
        bool admitted;
    };
    const Case cases[] = {
        // "core" resolves through the event manifest's default set.
        {"plugin:event|listen", at("main-0", local), true},
        {"plugin:event|unlisten", at("main-0", local), true},
        {"plugin:event|emit", at("main-0", local), false},
        {"plugin:event|listen", at("desktop-1", local), false},
        {"plugin:event|listen", at("main-0", remote), false},
        {"plugin:demo|read", at("main-0", remote), true},
        {"plugin:demo|write", at("main-0", remote), false},
        {"plugin:demo|read", at("main-0", local), false},
        {"plugin:demo|read", at("main-0", "http://127.0.0.1:8001/"), false},
        {"plugin:demo|read", at("desktop-1", remote), false},
        {"plugin:demo|nothing", at("main-0", remote), false},
        // Application commands: the application's own pages only, in any window.
        {"firstrun_state", at("first-run", local), true},
        {"firstrun_state", at("anything", local), true},
        {"firstrun_state", at("main-0", remote), false},
        {"firstrun_state", at("main-0", "app://localhost.evil/x"), false},
        {"firstrun_state", at("main-0", "about:blank"), false},
    };
    for (const auto& c : cases) {
        auto checked = authority->check(c.command, c.caller);
        EXPECT_EQ(checked.has_value(), c.admitted)
            << c.command << " from " << c.caller.window_label << " at " << c.caller.url;
        if (!checked) {
            EXPECT_EQ(checked.error().plain_text(), fmt::format("Command {} not allowed by ACL", c.command));
        }
    }
}

TEST(PermissionAuthority, DenyWinsAndFailedAdditionsChangeNothing) {
    auto authority = PermissionAuthority::create(sample_data(), "app://localhost");
    ASSERT_TRUE(authority);
    const auto caller = at("main-0", "http://127.0.0.1:8000/x");
    ASSERT_TRUE(authority->add_capability(Capability{.identifier = "all",
                                                     .local = false,
                                                     .remote_urls = {"http://127.0.0.1:8000/*"},
                                                     .windows = {"*"},
                                                     .permissions = {"demo:allow-everything"}}));
    EXPECT_TRUE(authority->check("plugin:demo|write", caller));
    ASSERT_TRUE(authority->add_capability(Capability{.identifier = "no-writes",
                                                     .local = false,
                                                     .remote_urls = {"http://127.0.0.1:8000/*"},
                                                     .windows = {"main-*"},
                                                     .permissions = {"demo:deny-write"}}));
    EXPECT_FALSE(authority->check("plugin:demo|write", caller));
    EXPECT_TRUE(authority->check("plugin:demo|write", at("other", "http://127.0.0.1:8000/x")));

    // One unknown permission: the whole capability is refused, its valid permission included.
    auto unknown = authority->add_capability(Capability{
        .identifier = "mixed", .windows = {"*"}, .permissions = {"core:event:allow-emit", "demo:allow-fly"}});
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().full_text(), ::testing::HasSubstr("demo:allow-fly"));
    EXPECT_FALSE(authority->check("plugin:event|emit", at("x", "app://localhost/")));
    EXPECT_FALSE(authority->add_capability(Capability{
        .identifier = "nameless-default", .windows = {"*"}, .permissions = {"demo"}}));  // demo has no default set
    EXPECT_FALSE(authority->add_capability(Capability{.identifier = "all", .windows = {"*"}}));
    EXPECT_FALSE(authority->add_capability(
        Capability{.identifier = "bad-pattern", .local = false, .remote_urls = {"/relative/*"}, .windows = {"*"}}));
}

TEST(PermissionAuthority, RemotePatternsMustNameAWholeOrigin) {
    auto authority = PermissionAuthority::create(sample_data(), "app://localhost");
    ASSERT_TRUE(authority);
    struct Case {
        const char* pattern;
        bool accepted;
    };
    const Case cases[] = {
        // The hub's origin as the application writes it: SCHEME://HOST[:PORT]/*.
        {"http://127.0.0.1:8000/*", true},
        {"http://hub.local/*", true},
        {"https://hub.example:8443/*", true},
        {"http://[::1]:8000/*", true},
        {"http://hub.example:80/*", true},
        // A path, a query, a fragment or credentials would pretend to narrow the grant.
        {"http://127.0.0.1:8000/app/*", false},
        {"http://127.0.0.1:8000/", false},
        {"http://127.0.0.1:8000", false},
        {"http://127.0.0.1:8000/index.html", false},
        {"http://127.0.0.1:8000/*?x=1", false},
        {"http://127.0.0.1:8000/*#top", false},
        {"http://user@127.0.0.1:8000/*", false},
        {"/relative/*", false},
        {"not a url", false},
    };
    int serial = 0;
    for (const auto& c : cases) {
        auto added = authority->add_capability(Capability{.identifier = fmt::format("remote-{}", serial++),
                                                          .local = false,
                                                          .remote_urls = {c.pattern},
                                                          .windows = {"*"},
                                                          .permissions = {"demo:allow-write"}});
        EXPECT_EQ(added.has_value(), c.accepted) << c.pattern;
        if (!added) {
            EXPECT_THAT(added.error().full_text(), ::testing::HasSubstr(c.pattern));
        }
    }
    // Granted on the whole origin, whatever path the page shows.
    EXPECT_TRUE(authority->check("plugin:demo|write", at("w", "http://127.0.0.1:8000/public/x")));
    EXPECT_FALSE(authority->check("plugin:demo|write", at("w", "http://127.0.0.1:8001/")));
}

TEST(PermissionAuthority, WebviewGlobsNarrowACapabilityToItsViews) {
    auto authority = PermissionAuthority::create(sample_data(), "app://localhost");
    ASSERT_TRUE(authority);
    ASSERT_TRUE(authority->add_capability(Capability{.identifier = "viewer-writes",
                                                     .local = false,
                                                     .remote_urls = {"http://127.0.0.1:8000/*"},
                                                     .windows = {"main-*"},
                                                     .webviews = {"viewer-*"},
                                                     .permissions = {"demo:allow-write"}}));
    const std::string url = "http://127.0.0.1:8000/";
    EXPECT_TRUE(authority->check("plugin:demo|write", Caller{"main-0", "viewer-1", url}));
    EXPECT_FALSE(authority->check("plugin:demo|write", Caller{"main-0", "main-0", url}));
    EXPECT_FALSE(authority->check("plugin:demo|write", Caller{"main-0", "editor-1", url}));
    EXPECT_FALSE(authority->check("plugin:demo|write", Caller{"other", "viewer-1", url}));  // the window still counts
}

TEST(PermissionAuthority, AnUnknownPermissionBesideKnownOnesFailsTheWholeCapability) {
    struct Case {
        const char* name;
        std::vector<std::string> permissions;
        const char* bad;
    };
    // A misspelt deny must not leave its allow standing alone.
    const Case cases[] = {
        {"misspelt deny", {"demo:allow-everything", "demo:deny-wrte"}, "demo:deny-wrte"},
        {"unknown manifest", {"demo:allow-everything", "demoo:deny-write"}, "demoo:deny-write"},
        {"unknown set", {"demo:allow-everything", "demo:writers"}, "demo:writers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Added while running, and compiled in.
        auto authority = PermissionAuthority::create(sample_data(), "app://localhost");
        ASSERT_TRUE(authority);
        auto added = authority->add_capability(Capability{.identifier = "typo",
                                                          .local = false,
                                                          .remote_urls = {"http://127.0.0.1:8000/*"},
                                                          .windows = {"*"},
                                                          .permissions = c.permissions});
        ASSERT_FALSE(added);
        EXPECT_THAT(added.error().full_text(), ::testing::HasSubstr(c.bad));
        EXPECT_THAT(added.error().full_text(), ::testing::HasSubstr("typo"));
        EXPECT_FALSE(authority->check("plugin:demo|write", at("w", "http://127.0.0.1:8000/")));

        auto data = sample_data();
        data.capabilities.push_back(Capability{.identifier = "typo", .windows = {"*"}, .permissions = c.permissions});
        auto created = PermissionAuthority::create(std::move(data), "app://localhost");
        ASSERT_FALSE(created);
        EXPECT_THAT(created.error().full_text(), ::testing::HasSubstr(c.bad));
    }
}

TEST(PermissionData, MalformedTextIsAnError) {
    for (const char* text : {"", "{}", R"({"manifests": [{"permissions": []}]})",
                             R"({"manifests": [{"name": "a", "commands": ["x", "x"]}]})"}) {
        EXPECT_FALSE(parse_permission_data(text)) << text;
    }
}

}  // namespace
}  // namespace ostrel::framework
