// The node agent's pairing and the last sidecar phase of the boot.
#include <gtest/gtest.h>

#include <fstream>

#include "sidecars/health.h"
#include "sidecars/launch.h"
#include "sidecars/pairing.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Paired needs a JSON object whose hub_url, node_id and node_token are all non-empty strings.
// Whitespace counts as non-empty and extra keys are ignored; a missing file, a non-string value,
// an array, text that is not JSON, or invalid UTF-8 all give false.
TEST(AgentConfigTest, PairedOnlyWithThreeNonEmptyStrings) {
    TempDir dir;
    auto path = dir.path() / "config.json";
    struct Case {
        std::optional<std::string> content;
        bool paired;
    } cases[] = {
        {std::nullopt, false},
        {R"({"hub_url":"h","node_id":"n","node_token":"t","extra":1})", true},
        {R"({"hub_url":" ","node_id":" ","node_token":" "})", true},
        {R"({"hub_url":"h","node_id":"n","node_token":""})", false},
        {R"({"hub_url":"h","node_id":"n"})", false},
        {R"({"hub_url":"h","node_id":5,"node_token":"t"})", false},
        {R"(["h","n","t"])", false},
        {"not json", false},
        {"{\"hub_url\":\"h\xFF\",\"node_id\":\"n\",\"node_token\":\"t\"}", false},
    };
    // The file is removed before each case, so a case with no content really has no file; the
    // content is printed if the check fails.
    for (const auto& c : cases) {
        fs::remove(path);
        if (c.content) std::ofstream(path) << *c.content;
        EXPECT_EQ(agent_config_is_paired(path), c.paired) << c.content.value_or("(missing)");
    }
}

class PairingTest : public StandinTest {
protected:
    ScopedEnv register_mode{"OSTREL_STANDIN_MODE_KEELBAY_V2_AGENT", "register"};
    SidecarManagerSlot slot;
    std::vector<std::string> events;
    int takes = 0;
    std::optional<std::string> pending;
    // Hands out the pending code once: std::exchange leaves nullopt behind, so a second take
    // returns nothing.
    PendingPairingCodeTaker taker = [this] {
        ++takes;
        return std::exchange(pending, std::nullopt);
    };

    void TearDown() override { stop_sidecars(&slot); }

    // A server pairing_code and a hub_api_url that differs from the loopback api_port let the
    // tests tell which URL and which code each role uses.
    void install(Role role) {
        SidecarManager manager{.emit = [this](std::string_view, std::string_view p) { events.emplace_back(p); },
                               .bin_dir = bin,
                               .data_dir = data,
                               .pairing_code = "server-code",
                               .hub_api_url = "http://hub.example:8000",
                               .api_port = 8042,
                               .role = role,
                               .stop_timings = {.other_grace = kPatience}};
        ASSERT_TRUE(install_sidecar_manager(&slot, std::move(manager)));
    }
    // Turns the shared records into plain health entries, in the order they were added.
    std::vector<SidecarHealth> health() { return sidecar_health_entries(sidecar_health_snapshot(&slot).value()); }
};

TEST_F(PairingTest, ServerRegistersItsOwnAgentThenStartsTheNodeServices) {
    install(Role::Server);
    ASSERT_TRUE(start_node_services(&slot, taker));
    EXPECT_EQ(takes, 0) << "a server never touches the pending code";
    // register, then run (the running agent records itself once it is up)
    ASSERT_TRUE(eventually([&] { return read_records(records, "keelbay-v2-agent").size() == 2; }));
    auto runs = read_records(records, "keelbay-v2-agent");
    auto argv = runs[0]["argv"];
    // argv[0] is the program and argv[5] is the name, whose value is not checked.
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[1], "register");
    EXPECT_EQ(argv[2], "--hub");
    EXPECT_EQ(argv[3], "http://127.0.0.1:8042");
    EXPECT_EQ(argv[4], "--name");
    EXPECT_EQ(argv[6], "--type");
    EXPECT_EQ(argv[7], "master_server");
    // The code goes in the environment: a command line is readable by every local user.
    EXPECT_EQ(runs[0]["env"]["KEELBAY_V2_PAIRING_CODE"], "server-code");
    // No argument contains the code, not even as part of a longer string.
    for (const auto& arg : argv) EXPECT_EQ(arg.get<std::string>().find("server-code"), std::string::npos);
    EXPECT_EQ(runs[0]["env"]["KEELBAY_V2_AGENT_CONFIG"], agent_config_path(data).string());
    EXPECT_EQ(runs[1]["argv"][1], "run");
    EXPECT_EQ(runs[1]["env"]["KEELBAY_V2_API_URL"], "http://127.0.0.1:8042");
    std::vector<std::string> kinds;
    for (const auto& entry : health()) {
        kinds.push_back(entry.kind);
        EXPECT_EQ(entry.state, SidecarState::Running);
    }
    // NodeAgent is added first, then Tailscaled and Syncthing, and all three are running.
    EXPECT_EQ(kinds, (std::vector<std::string>{"NodeAgent", "Tailscaled", "Syncthing"}));
    // Exactly one event goes through the manager's emit hook during the whole bring-up.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(logs.contains("info node agent paired (config " + agent_config_path(data).string() + ")"));
    // The pairing code appears in no log line.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("server-code"), std::string::npos) << line;

    // The next bring-up finds the agent paired.
    stop_sidecars(&slot);
    // The config written by the first registration is found, and the log reports the agent as
    // already paired.
    install(Role::Server);
    ASSERT_TRUE(start_node_services(&slot, taker));
    EXPECT_TRUE(logs.contains("info node agent already paired (" + agent_config_path(data).string() + ")"));
}

TEST_F(PairingTest, ClientWithoutACodeRunsNoRegistrationButStartsTheRest) {
    install(Role::Client);
    ASSERT_TRUE(start_node_services(&slot, taker));
    // A client asks the taker once; with no pending code, nothing is registered or run.
    EXPECT_EQ(takes, 1);
    EXPECT_TRUE(read_records(records, "keelbay-v2-agent").empty());
    auto entries = health();
    ASSERT_EQ(entries.size(), 3u);
    // The agent stays NotStarted with a detail that names the client's hub_api_url and how to pair
    // by hand, while Tailscaled and Syncthing still start.
    EXPECT_EQ(entries[0].state, SidecarState::NotStarted);
    std::string message =
        "this node is not paired with the hub at http://hub.example:8000. Pairing needs that hub's pairing code, "
        "which only its operator has — enter it during setup, or run `keelbay-v2-agent register --hub "
        "http://hub.example:8000 --pairing-code <code> --type slave` (KEELBAY_V2_AGENT_CONFIG=" +
        agent_config_path(data).string() + ") to pair it";
    EXPECT_EQ(entries[0].detail, message);
    EXPECT_TRUE(logs.contains("error node agent not started — " + message));
    EXPECT_TRUE(logs.contains("warning sidecar NodeAgent not started: " + message));
    EXPECT_EQ(entries[1].state, SidecarState::Running);
    EXPECT_EQ(entries[2].state, SidecarState::Running);
}

TEST_F(PairingTest, ClientUsesAndConsumesThePendingCode) {
    // A code entered during setup waits in pending until the client's bring-up takes it.
    pending = "typed-code";
    install(Role::Client);
    ASSERT_TRUE(start_node_services(&slot, taker));
    auto runs = read_records(records, "keelbay-v2-agent");
    // Found by its subcommand, since the records hold both the register run and the agent run.
    auto registration = std::find_if(runs.begin(), runs.end(), [](auto& r) { return r["argv"][1] == "register"; });
    ASSERT_NE(registration, runs.end());
    // A client registers with hub_api_url, not with its own loopback API, and as type slave.
    EXPECT_EQ((*registration)["argv"][3], "http://hub.example:8000");
    EXPECT_EQ((*registration)["env"]["KEELBAY_V2_PAIRING_CODE"], "typed-code");
    EXPECT_EQ((*registration)["argv"][7], "slave");
    for (const auto& arg : (*registration)["argv"]) {
        EXPECT_EQ(arg.get<std::string>().find("typed-code"), std::string::npos);
    }
    // Taking the code used it up.
    EXPECT_FALSE(pending);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("typed-code"), std::string::npos) << line;
}

// A client pointed at another hub keeps the old agent configuration, whose token that hub refuses: the agent
// counts as not paired until it is registered with the hub in use.
TEST_F(PairingTest, ConfigurationOfAnotherHubCountsAsNotPaired) {
    // A config paired with a different hub is in place before the install.
    fs::create_directories(agent_config_path(data).parent_path());
    std::ofstream(agent_config_path(data)) << R"({"hub_url":"http://old-hub:8000","node_id":"n","node_token":"t"})";
    install(Role::Client);
    ASSERT_TRUE(start_node_services(&slot, taker));
    EXPECT_TRUE(logs.contains(
        "warning node agent is paired with http://old-hub:8000, not with the hub in use (http://hub.example:8000) — "
        "it needs pairing again"));
    auto entries = health();
    EXPECT_EQ(entries[0].state, SidecarState::NotStarted);
    EXPECT_TRUE(entries[0].detail.starts_with("this node is not paired with the hub at http://hub.example:8000."))
        << entries[0].detail;
    // With that config the agent is not run at all, not even to register.
    EXPECT_TRUE(read_records(records, "keelbay-v2-agent").empty()) << "the agent is not run with another hub's token";

    // With the new hub's code it is registered there, and then runs.
    stop_sidecars(&slot);
    // With a code for the hub in use, registration rewrites the config's hub_url, and the agent
    // then runs.
    pending = "new-hub-code";
    install(Role::Client);
    ASSERT_TRUE(start_node_services(&slot, taker));
    EXPECT_EQ(health()[0].state, SidecarState::Running);
    EXPECT_EQ(agent_config_hub(agent_config_path(data)), "http://hub.example:8000");
}

// URLs are compared after parsing. Letter case in scheme and host, a trailing slash and the
// scheme's default port make no difference; a different port, scheme, host or address family does.
// Two identical unparsable strings count as the same, and an unparsable string never matches a
// real URL.
TEST(SameHubUrlTest, ComparesParsedUrls) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"http://hub.example:8000", "http://hub.example:8000", true},
        {"http://hub.example:8000", "http://hub.example:8000/", true},
        {"HTTP://Hub.Example:8000", "http://hub.example:8000", true},
        {"http://hub.example:80", "http://hub.example", true},
        {"http://hub.example:8000", "http://hub.example:8001", false},
        {"http://hub.example:8000", "https://hub.example:8000", false},
        {"http://hub.example:8000", "http://other.example:8000", false},
        {"http://127.0.0.1:8000", "http://[::1]:8000", false},
        {"not a url", "not a url", true},
        {"not a url", "http://hub.example:8000", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_hub_url(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(PairingTest, RegistrationFailuresBecomeTheAgentsDetail) {
    // A registration that ends by itself has all the time it needs; only one that never ends meets its limit.
    struct Case {
        const char* mode;
        const char* stderr_text;
        // Passed to start_node_services; only the ignore-term case uses 1s, and the others get
        // kPatience.
        std::chrono::milliseconds time_limit;
        std::string expected;
    } cases[] = {
        {"exit:1", "", kPatience, "node registration failed (exit status: 1): no output"},
        {"exit:2", "  refused: wrong code\n", kPatience,
         "node registration failed (exit status: 2): refused: wrong code"},
        {"exit:0", "", kPatience,
         "`register` reported success but " + agent_config_path(data).string() + " has no usable node config"},
        {"ignore-term", "", 1s, "node registration did not finish within 1s and was stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ScopedEnv agent_mode("OSTREL_STANDIN_MODE_KEELBAY_V2_AGENT", c.mode);
        ScopedEnv agent_stderr("OSTREL_STANDIN_STDERR_KEELBAY_V2_AGENT", c.stderr_text);
        // Each case installs over the previous case's manager, which stops that case's children
        // first.
        install(Role::Server);
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(start_node_services(&slot, taker, c.time_limit));
        // The whole bring-up must finish within kPatience, so a registration that hangs is stopped
        // at its limit rather than waited on.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience) << "the registration was not stopped";
        auto entries = health();
        // A failed registration leaves the agent NotStarted with the failure as its detail. Stderr
        // is trimmed ("  refused: wrong code\n" becomes "refused: wrong code"), and empty stderr
        // reads as "no output".
        EXPECT_EQ(entries[0].state, SidecarState::NotStarted);
        EXPECT_EQ(entries[0].detail, c.expected);
    }
}

}  // namespace
}  // namespace ostrel::sidecars
