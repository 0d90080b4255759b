// The hub_probe tool prints the probes' outcomes as the JSON lines that checks from outside read.

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "build_stamp.h"
#include "test_support/scripted_http_server.h"

namespace ostrel {
namespace {

using test::ScriptedHttpServer;

std::string hub_probe(const std::string& what, const std::string& base) {
    std::string out;
    FILE* pipe = ::popen((std::string(OSTREL_HUB_PROBE) + " " + what + " '" + base + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) out += buffer.data();
    ::pclose(pipe);
    return out;
}

TEST(HubProbeTool, PrintsOneJsonLinePerProbe) {
    ScriptedHttpServer server;
    server.on("/api/health", ScriptedHttpServer::answer("HTTP/1.1 200 OK", R"({"version":"2.0","ok":true})"));
    server.on("/api/version", ScriptedHttpServer::answer("HTTP/1.1 200 OK", R"({"commit":"0ther","branch":"dev"})"));
    EXPECT_EQ(hub_probe("health", server.base()), "{\"ok\":true,\"service\":\"\",\"version\":\"2.0\"}\n");
    EXPECT_EQ(hub_probe("health", server.base() + "/missing"),
              "{\"error\":\"" + server.base() + "/missing/api/health answered 404 Not Found\"}\n");

    const std::string stamp = build::kCommit;
    if (stamp.empty() || stamp == "unknown") {
        EXPECT_EQ(
            hub_probe("build", server.base()),
            "{\"result\":\"inconclusive\",\"reason\":\"this build carries no commit stamp (local/dev build)\"}\n");
        return;
    }
    EXPECT_EQ(hub_probe("build", server.base() + "/"),
              "{\"result\":\"mismatch\",\"app_commit\":\"" + stamp +
                  "\",\"hub_commit\":\"0ther\",\"hub_branch\":\"dev\",\"hub_url\":\"" + server.base() + "/\"}\n");
    server.on("/api/version", ScriptedHttpServer::answer("HTTP/1.1 200 OK", "{\"commit\":\"" + stamp + "\"}"));
    EXPECT_EQ(hub_probe("build", server.base()), "{\"result\":\"same\"}\n");
}

}  // namespace
}  // namespace ostrel
