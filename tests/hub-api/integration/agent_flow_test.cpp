// keelbay-v2-agent against a real hub-api: registration, refusals, and `run` across an absent hub and TERM.
#include <csignal>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent_config.h"
#include "secrets.h"
#include "support.h"

namespace hubtest {
namespace {

std::vector<std::string> register_args(const std::string& hub, const std::string& code) {
    return {AGENT_BIN, "register", "--hub", hub, "--pairing-code", code, "--name", "test-node", "--type", "slave"};
}

int checkins(const std::string& url, const std::string& node_id) {
    auto conn = connect(url);
    auto row = conn.exec("SELECT checkins FROM nodes WHERE id = $1", {node_id});
    if (!row || row->rows() != 1) return -1;
    return std::stoi(row->value(0, 0));
}

bool wait_for_checkins(const std::string& url, const std::string& node_id, int at_least, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (checkins(url, node_id) >= at_least) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(Agent, RegistersAndKeepsCheckingInAcrossAnAbsentHub) {
    auto url = cluster().create_database("agent_flow");
    TempDir data("hub-data");
    auto hub_log = data.path() / "hub.log";
    auto config = data.path() / "node-agent" / "config.json";
    int port = unused_loopback_port();
    auto hub_url = "http://127.0.0.1:" + std::to_string(port);
    auto env = hub_env(port, url, data.path(), "0123456789abcdef0123456789abcdef");

    ostrel::agent::AgentConfig paired;
    {
        Hub hub(env, hub_log, port);
        ASSERT_TRUE(hub.wait_for_health(200)) << read_all(hub_log);
        auto registered = run(register_args(hub_url, "0123456789abcdef0123456789abcdef"),
                              {{"KEELBAY_V2_AGENT_CONFIG", config.string()}});
        ASSERT_EQ(registered.status, 0) << registered.err;

        struct stat info {};
        ASSERT_EQ(::stat(config.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600);
        auto parsed = ostrel::agent::read_agent_config(config);
        ASSERT_TRUE(parsed) << parsed.error().full_text();
        paired = *parsed;
        EXPECT_EQ(paired.hub_url, hub_url);
        EXPECT_EQ(checkins(url, paired.node_id), 0);
        auto conn = connect(url);
        auto row = conn.exec("SELECT name, node_type, token_hash FROM nodes WHERE id = $1", {paired.node_id});
        ASSERT_TRUE(row && row->rows() == 1);
        EXPECT_EQ(row->value(0, 0), "test-node");
        EXPECT_EQ(row->value(0, 1), "slave");
        EXPECT_EQ(row->value(0, 2), ostrel::hub::hash_token(paired.node_token));
    }

    // The hub is gone when the agent starts: it must keep trying, not exit.
    auto agent_log = data.path() / "agent.log";
    Child agent({AGENT_BIN, "run"},
                {{"KEELBAY_V2_AGENT_CONFIG", config.string()},
                 {"KEELBAY_V2_API_URL", hub_url},
                 {"KEELBAY_V2_AGENT_INTERVAL_SECS", "1"}},
                agent_log, agent_log);
    EXPECT_FALSE(agent.wait_for(2500ms)) << read_all(agent_log);

    Hub hub(env, hub_log, port);
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(hub_log);
    EXPECT_TRUE(wait_for_checkins(url, paired.node_id, 2, 15s)) << read_all(agent_log);

    auto sent = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    auto status = agent.wait_for(15s);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_EQ(status, 0) << read_all(agent_log);
    std::printf("keelbay-v2-agent stopped %.2f s after TERM\n", took);

    EXPECT_EQ(read_all(hub_log).find(paired.node_token), std::string::npos) << "the token reached the hub's log";
    EXPECT_EQ(read_all(agent_log).find(paired.node_token), std::string::npos) << "the token reached the agent's log";
    EXPECT_EQ(read_all(hub_log).find("0123456789abcdef0123456789abcdef"), std::string::npos);
}

TEST(Agent, ReportsARefusalOrAnAbsentHubOnOneLine) {
    auto&& [url, data, hub_log, port, hub] = FreshHub("agent_refused", "the-right-code");
    auto config = data.path() / "config.json";
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(hub_log);

    struct Case {
        std::string hub;
        std::string code;
        std::string reason;
    };
    const Case cases[] = {
        {hub.url(), "the-wrong-code", "refused the registration"},
        {hub.url() + "/", "", "--pairing-code is required"},
        {"http://127.0.0.1:" + std::to_string(unused_loopback_port()), "the-right-code", "cannot reach the hub"},
        {"not a url", "the-right-code", "not an http or https URL"},
    };
    for (const auto& [hub_url, code, reason] : cases) {
        auto result = run(register_args(hub_url, code), {{"KEELBAY_V2_AGENT_CONFIG", config.string()}});
        EXPECT_NE(result.status, 0) << hub_url;
        EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("the-wrong-code"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(config)) << hub_url;
    }
    // The refusal is a single line naming the cause.
    auto refused = run(register_args(hub.url(), "the-wrong-code"), {{"KEELBAY_V2_AGENT_CONFIG", config.string()}});
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;

    auto unset = run(register_args(hub.url(), "the-right-code"), {{"KEELBAY_V2_AGENT_CONFIG", " "}});
    EXPECT_NE(unset.status, 0);
    EXPECT_NE(unset.err.find("KEELBAY_V2_AGENT_CONFIG"), std::string::npos) << unset.err;
}

}  // namespace
}  // namespace hubtest
