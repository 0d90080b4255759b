// The health array: its exact JSON, the log lines of unhealthy records, and the event.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sidecars/health.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

TEST(HealthJsonTest, ExactCompactForm) {
    // An empty list still gives a valid JSON array, not an empty string.
    EXPECT_EQ(sidecar_health_json({}), "[]");
    std::vector<SidecarHealth> entries{
        {"Postgres", SidecarState::Running, ""},
        {"NodeAgent", SidecarState::NotStarted, "quote \" back \\ tab\t nl\n \x01 caf\xC3\xA9"},
        {"Tailscaled", SidecarState::Failed, "bad \xFF byte"},
    };
    // Each state maps to a lowercase word: Running to "running", NotStarted to "not-started",
    // Failed to "failed".
    EXPECT_EQ(sidecar_health_json(entries),
              R"([{"kind":"Postgres","state":"running","detail":""},)"
              R"({"kind":"NodeAgent","state":"not-started","detail":"quote \" back \\ tab\t nl\n \u0001 café"},)"
              R"({"kind":"Tailscaled","state":"failed","detail":"bad � byte"}])");
}

TEST(EmitHealthTest, LogsUnhealthyRecordsSkipsPoisonedOnesAndSendsTheEvent) {
    testing::LogCapture logs;
    SidecarList list{
        share_sidecar({.kind = SidecarKind::HubApi}),
        share_sidecar({.kind = SidecarKind::NodeAgent, .state = SidecarState::NotStarted, .detail = "unpaired"}),
        share_sidecar({.kind = SidecarKind::Tailscaled, .state = SidecarState::Failed, .detail = "boom"}),
        share_sidecar({.kind = SidecarKind::Syncthing}),
    };
    // The poisoned fourth record must be skipped rather than fail the whole emit: it appears
    // neither in the payload nor in the log.
    list[3]->poison_for_testing();
    std::vector<std::pair<std::string, std::string>> sent;
    emit_sidecar_health([&](std::string_view event, std::string_view payload) { sent.emplace_back(event, payload); },
                        list);
    // One call sends exactly one event, carrying the whole array.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "sidecar://health");
    EXPECT_EQ(sent[0].second, R"([{"kind":"HubApi","state":"running","detail":""},)"
                              R"({"kind":"NodeAgent","state":"not-started","detail":"unpaired"},)"
                              R"({"kind":"Tailscaled","state":"failed","detail":"boom"}])");
    EXPECT_TRUE(logs.contains("warning sidecar NodeAgent not started: unpaired"));
    EXPECT_TRUE(logs.contains("error sidecar Tailscaled FAILED: boom"));
    // Only the two unhealthy records log a line; the running HubApi record logs nothing.
    EXPECT_EQ(logs.lines().size(), 2u);

    // A failing emitter is ignored.
    emit_sidecar_health([](std::string_view, std::string_view) { throw std::runtime_error("gone"); }, list);
}

}  // namespace
}  // namespace ostrel::sidecars
