// The hub probes: the request (URL, statuses, redirects, time-outs) and the reading of the hub's answers.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/hub_probes.h"
#include "build_stamp.h"
#include "framework/runtime.h"
#include "test_support/ports.h"
#include "test_support/scripted_http_server.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using test::ScriptStep;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Short enough to keep the slow-peer cases quick, long enough for a loopback answer on a busy machine.
constexpr auto kShortTimeout = 1500ms;

std::expected<HubHealth, std::string> probe(const std::string& base, std::chrono::milliseconds timeout = 10s) {
    return framework::Runtime::shared().block_on(probe_hub_health(base, timeout));
}

BuildCheck check(const std::string& stamp, const std::string& base) {
    return framework::Runtime::shared().block_on(check_hub_build_against(stamp, base));
}

std::vector<ScriptStep> ok_json(const std::string& body) {
    return ScriptedHttpServer::answer("HTTP/1.1 200 OK", body, "Content-Type: application/json\r\n");
}

struct HealthCase {
    std::string name;
    std::vector<ScriptStep> script;
    // Either the record read, or a fragment of the error text after the URL.
    std::optional<HubHealth> health;
    std::string error;
};

TEST(HubHealthProbe, AnswersTable) {
    const std::vector<HealthCase> cases = {
        {"full object", ok_json(R"({"ok":true,"service":"keelbay-v2-hub","version":"1.4.0"})"),
         HubHealth{true, "keelbay-v2-hub", "1.4.0"}, ""},
        {"ok false is still an answer", ok_json(R"({"ok":false,"service":"s","version":"v"})"),
         HubHealth{false, "s", "v"}, ""},
        {"only ok", ok_json(R"({"ok":true})"), HubHealth{true, "", ""}, ""},
        {"empty object", ok_json("{}"), HubHealth{}, ""},
        {"keys in any order, others skipped",
         ok_json(R"({"x":[1,{"ok":false}],"version":"2","y":{"a":null},"ok":true,"service":"s"})"),
         HubHealth{true, "s", "2"}, ""},
        {"blanks around", ok_json(" \t\r\n{\"ok\":true}\n \r\t"), HubHealth{true, "", ""}, ""},
        {"array of three", ok_json(R"([true,"s","v"])"), HubHealth{true, "s", "v"}, ""},
        {"short array", ok_json("[true]"), HubHealth{true, "", ""}, ""},
        {"empty array", ok_json("[]"), HubHealth{}, ""},
        {"status without reason phrase",
         {{"HTTP/1.1 200\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"}},
         HubHealth{true, "", ""},
         ""},
        {"long array", ok_json(R"([true,"s","v","extra"])"), std::nullopt, "did not return Ostrel health JSON ("},
        {"empty body", ok_json(""), std::nullopt, "did not return Ostrel health JSON ("},
        {"html", ok_json("<!doctype html><html><body>hub</body></html>"), std::nullopt,
         "did not return Ostrel health JSON ("},
        {"lone string", ok_json(R"("ok")"), std::nullopt, "expected struct HubHealth"},
        {"lone number", ok_json("1"), std::nullopt, "expected struct HubHealth"},
        {"duplicate key", ok_json(R"({"ok":true,"ok":true})"), std::nullopt, "duplicate field `ok`"},
        {"string-typed ok", ok_json(R"({"ok":"true"})"), std::nullopt, "field `ok`"},
        {"null version", ok_json(R"({"ok":true,"version":null})"), std::nullopt, "field `version`"},
        {"number in array", ok_json(R"([true,1])"), std::nullopt, "did not return Ostrel health JSON ("},
        {"trailing content", ok_json(R"({"ok":true} {})"), std::nullopt, "did not return Ostrel health JSON ("},
        {"503 with phrase", ScriptedHttpServer::answer("HTTP/1.1 503 Service Unavailable", "{\"ok\":true}"),
         std::nullopt, "answered 503 Service Unavailable"},
        {"404 without phrase", ScriptedHttpServer::answer("HTTP/1.1 404", ""), std::nullopt, "answered 404 Not Found"},
        {"phrase the server made up", ScriptedHttpServer::answer("HTTP/1.1 500 All Fine Really", ""), std::nullopt,
         "answered 500 Internal Server Error"},
        {"code without a standard phrase", ScriptedHttpServer::answer("HTTP/1.1 599 Odd", ""), std::nullopt,
         "answered 599 <unknown status code>"},
        // A redirect with nowhere to go is not the hub's answer, whatever its body says.
        {"redirect without Location",
         ScriptedHttpServer::answer("HTTP/1.1 302 Found", R"({"ok":true,"service":"s","version":"v"})",
                                    "Content-Type: application/json\r\n"),
         std::nullopt, "answered 302 Found"},
        {"not modified without Location", ScriptedHttpServer::answer("HTTP/1.1 304 Not Modified", ""), std::nullopt,
         "answered 304 Not Modified"},
        {"redirect to a healthy URL",
         ScriptedHttpServer::answer("HTTP/1.1 301 Moved Permanently", "", "Location: /real/api/health\r\n"),
         HubHealth{true, "moved", ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.on("/api/health", c.script);
        server.on("/real/api/health", ok_json(R"({"ok":true,"service":"moved"})"));
        const auto result = probe(server.base());
        if (c.health) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.health);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_THAT(result.error(), StartsWith(server.base() + "/api/health "));
            EXPECT_THAT(result.error(), HasSubstr(c.error));
        }
    }
}

TEST(HubHealthProbe, BaseIsTrimmedOfSlashesAndKeepsItsPath) {
    ScriptedHttpServer server;
    server.on("/api/health", ok_json(R"({"ok":true})"));
    server.on("/hub/api/health", ok_json(R"({"ok":true,"service":"under a path"})"));
    for (const char* suffix : {"", "/", "//", "///"}) {
        EXPECT_TRUE(probe(server.base() + suffix).has_value()) << suffix;
    }
    const auto under_path = probe(server.base() + "/hub/");
    ASSERT_TRUE(under_path.has_value()) << under_path.error();
    EXPECT_EQ(under_path->service, "under a path");
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/api/health", "/api/health", "/api/health", "/api/health",
                                                          "/hub/api/health"}));
}

TEST(HubHealthProbe, UnreachableAndInvalidBasesCannotBeReached) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
    for (const std::string& base : {refused, std::string(), std::string("not a url"), std::string("ftp://x")}) {
        const auto result = probe(base);
        ASSERT_FALSE(result.has_value()) << base;
        EXPECT_THAT(result.error(), StartsWith("could not reach " + base + "/api/health (")) << base;
    }
    const auto result = probe(refused);
    EXPECT_THAT(result.error(), HasSubstr("Connection refused"));
}

TEST(HubHealthProbe, SlowHeadCannotBeReachedSlowBodyIsNotHealthJson) {
    ScriptedHttpServer server;
    server.on("/api/health", {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", 30s}});
    server.on("/slow-body/api/health", {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\""}, {":true}", 30s}});
    server.on("/slow-error/api/health", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nn"}, {"ope", 30s}});

    const auto start = std::chrono::steady_clock::now();
    const auto slow_head = probe(server.base(), kShortTimeout);
    ASSERT_FALSE(slow_head.has_value());
    EXPECT_THAT(slow_head.error(), StartsWith("could not reach " + server.base() + "/api/health ("));

    const auto slow_body = probe(server.base() + "/slow-body", kShortTimeout);
    ASSERT_FALSE(slow_body.has_value());
    EXPECT_THAT(slow_body.error(),
                StartsWith(server.base() + "/slow-body/api/health did not return Ostrel health JSON ("));

    // An error status is reported as such, whatever then happens to its body.
    const auto slow_error = probe(server.base() + "/slow-error", kShortTimeout);
    ASSERT_FALSE(slow_error.has_value());
    EXPECT_EQ(slow_error.error(), server.base() + "/slow-error/api/health answered 404 Not Found");
    // The total time-out bounds each call, so the three together end well before the server's 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(HubHealthProbe, OversizedBodyIsRefused) {
    ScriptedHttpServer server;
    server.on("/api/health", ok_json(R"({"ok":true,"service":")" + std::string(2 << 20, 'x') + "\"}"));
    const auto result = probe(server.base());
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), StartsWith(server.base() + "/api/health did not return Ostrel health JSON ("));
}

struct BuildCase {
    std::string name;
    std::string stamp;
    std::string answer;  // the body of a 200 answer
    BuildCheck expected;
};

TEST(HubBuildCheck, OutcomesTable) {
    ScriptedHttpServer server;
    const std::string base = server.base() + "/";
    const auto mismatch = [&](std::string hub_commit, std::string branch) {
        return BuildCheck{BuildCheck::Mismatch{"abc123", std::move(hub_commit), std::move(branch), base}};
    };
    const auto unknown = BuildCheck{BuildCheck::Inconclusive{"the hub at " + base + " reports an unknown commit"}};
    const std::vector<BuildCase> cases = {
        {"same commit", "abc123", R"({"commit":"abc123","branch":"main"})", BuildCheck{BuildCheck::Same{}}},
        {"same commit, array form", "abc123", R"(["abc123"])", BuildCheck{BuildCheck::Same{}}},
        {"another commit", "abc123", R"({"branch":"dev","commit":"def456"})", mismatch("def456", "dev")},
        {"branch may be missing", "abc123", R"({"commit":"def456"})", mismatch("def456", "")},
        {"case differs", "abc123", R"({"commit":"ABC123"})", mismatch("ABC123", "")},
        {"trailing line break", "abc123", "{\"commit\":\"abc123\\n\"}", mismatch("abc123\n", "")},
        {"short hash is no match", "abc123", R"({"commit":"abc"})", mismatch("abc", "")},
        {"capital Unknown is a commit", "abc123", R"({"commit":"Unknown"})", mismatch("Unknown", "")},
        {"hub commit unknown", "abc123", R"({"commit":"unknown","branch":"main"})", unknown},
        {"hub commit empty", "abc123", R"({"commit":""})", unknown},
        {"hub commit missing", "abc123", R"({"branch":"main"})", unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("/api/version", ok_json(c.answer));
        EXPECT_EQ(check(c.stamp, base), c.expected);
    }
}

TEST(HubBuildCheck, FailuresAreInconclusive) {
    ScriptedHttpServer server;
    server.on("/api/version", ScriptedHttpServer::answer("HTTP/1.1 404 Not Found", ""));
    EXPECT_EQ(check("abc123", server.base()),
              BuildCheck{BuildCheck::Inconclusive{server.base() + "/api/version answered 404 Not Found"}});

    // A redirect without Location carrying a build's fields is still not the hub's answer.
    server.on("/api/version",
              ScriptedHttpServer::answer("HTTP/1.1 307 Temporary Redirect", R"({"commit":"abc123","branch":"main"})"));
    EXPECT_EQ(check("abc123", server.base()),
              BuildCheck{BuildCheck::Inconclusive{server.base() + "/api/version answered 307 Temporary Redirect"}});

    server.on("/api/version", ok_json(R"({"commit":null})"));
    const auto unreadable = check("abc123", server.base());
    const auto* reason = std::get_if<BuildCheck::Inconclusive>(&unreadable.value);
    ASSERT_NE(reason, nullptr);
    EXPECT_THAT(reason->reason, StartsWith(server.base() + "/api/version did not return build metadata ("));

    server.on("/api/version", ok_json("[\"a\",\"b\",\"c\"]"));
    const auto long_array = check("abc123", server.base());
    ASSERT_TRUE(std::holds_alternative<BuildCheck::Inconclusive>(long_array.value));
}

TEST(HubBuildCheck, NoStampMakesNoRequest) {
    ScriptedHttpServer server;
    server.on("/api/version", ok_json(R"({"commit":"unknown"})"));
    const BuildCheck no_stamp{BuildCheck::Inconclusive{"this build carries no commit stamp (local/dev build)"}};
    EXPECT_EQ(check("unknown", server.base()), no_stamp);
    EXPECT_EQ(check("", server.base()), no_stamp);
    EXPECT_TRUE(server.targets().empty());
}

// hub-api reports the same generated stamp, so a hub built from this tree answers this build's commit.
TEST(HubBuildCheck, StampIsTheGeneratedCommit) {
    const std::string generated = build::kCommit;
    EXPECT_EQ(build_commit_stamp(), generated.empty() ? "unknown" : generated);
}

}  // namespace
}  // namespace ostrel
