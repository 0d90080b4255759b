// The "keelbay" plugin's commands, called the way the hub's web UI calls them: from a page of the hub's origin
// in "main-0", through the framework's permission check, on the headless backend. Answers are compared as the
// exact text the page receives, so key orders and number forms are checked too.

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keelbay_fixture.h"
#include "records/role_store.h"
#include "shell/web_ui_commands.h"
#include "sidecars/manager.h"

namespace ostrel {
namespace {

using nlohmann::json;
using testing::args_error;
using testing::HeadlessShell;
using testing::KeelbayCommandsTest;
using testing::kTestHub;
using testing::missing_key;

constexpr auto kHub = kTestHub;

// ---- dispatcher and app_version ---------------------------------------------------------------------------

TEST_F(KeelbayCommandsTest, AppVersionAnswersThePackageVersionAsAString) {
    // Both argument sets get the same answer, so app_version ignores its arguments; the answer is
    // the JSON text of a string, quotes included.
    start();
    for (const auto& args : {json::object(), json::parse(R"({"anything":[1,2]})")}) {
        auto reply = call("app_version", args);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.text, R"("0.2.33")");
    }
}

TEST_F(KeelbayCommandsTest, NamesAreComparedExactlySoOtherSpellingsAreUnknown) {
    start();
    std::optional<bool> handled;
    // Near misses of real command names (other case, a trailing space, hyphens for underscores, a
    // plural) and the empty name must all fall through.
    for (const std::string name :
         {"App_Version", "APP_VERSION", "app_version ", "firstrun_state", "list-monitors", "cmd_get_roles", ""}) {
        SCOPED_TRACE(name);
        // Calls the dispatcher directly as "main-0" from the hub origin, with a responder that
        // drops the answer; false means the dispatcher did not take the name.
        framework::Invoke invoke(name, json::object(), framework::Caller{"main-0", "main-0", kHub}, app().core(),
                                 framework::Responder([](const Result<framework::Answer>&) {}));
        EXPECT_FALSE(main_command_dispatcher(invoke));
        // Through a page, the framework answers such a name with its own unknown-command rejection.
        auto reply = call(name);
        EXPECT_FALSE(reply.ok);
        // Rules out a reply text starting with "no reply", so a rejection with text of its own
        // must come back.
        EXPECT_THAT(reply.text, ::testing::Not(::testing::StartsWith("no reply")));
    }
}

// ---- roles ------------------------------------------------------------------------------------------------

TEST_F(KeelbayCommandsTest, GetRoleAnswersTheBootsRoleElseTheFileElseTheDefault) {
    // One boot of the shell per case: what AppState holds, what role.json holds, and the exact
    // answer text expected.
    struct Case {
        std::string name;
        std::optional<RoleConfig> app_state;
        std::optional<std::string> file_role;  // role.json rewritten with this role word before the call
        bool remove_file;
        std::string answer;
    };
    // In the first case the trailing slash of the URL is kept, and the database URL (the fourth
    // field) never appears in the answer; keys come out in alphabetical order in every case.
    const std::vector<Case> cases = {
        {"app state wins over the file", RoleConfig{Role::Client, "http://office-mac:9000/", 9000, "postgres://x"},
         "server", false, R"({"api_port":9000,"hub_api_url":"http://office-mac:9000/","role":"client"})"},
        {"no app state: role.json", std::nullopt, "client", false,
         R"({"api_port":8000,"hub_api_url":"http://127.0.0.1:8000","role":"client"})"},
        {"no app state, no file: the default record", std::nullopt, std::nullopt, true,
         R"({"api_port":8000,"hub_api_url":"http://127.0.0.1:8000","role":"server"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is rewritten or removed only after start, so the answer is read at call time
        // and not cached at boot.
        start({.app_state = c.app_state});
        if (c.file_role) {
            ASSERT_TRUE(write_role_config(*c.file_role, kHub, 8000));
        }
        // With no AppState and no file, the answer is the default record: server, port 8000, and
        // the same URL as kHub.
        if (c.remove_file) std::filesystem::remove(*role_config_path());
        auto reply = call("cmd_get_role");
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.text, c.answer);
        // Stopping lets the next case start a fresh shell with its own AppState.
        stop();
    }
}

TEST_F(KeelbayCommandsTest, SetRoleReadsItsArgumentsInOrderAndWritesOnlyWhenAllRead) {
    struct Case {
        json args;
        std::string rejection;  // empty: accepted
    };
    const std::string command = "cmd_set_role";
    const auto port_error = [&](const std::string& reason) { return args_error("apiPort", command, reason); };
    // Ports 0 and 65535 are the accepted bounds, and a URL is stored without any check of its
    // form; 8000.0 is refused as floating point even though its value is whole.
    const std::vector<Case> cases = {
        {json::parse(R"({"role":"client","hubApiUrl":"http://hub:8000","apiPort":65535})"), ""},
        {json::parse(R"({"role":"server","hubApiUrl":"not even a URL","apiPort":0})"), ""},
        {json::parse(R"({"role":"client","hubApiUrl":"x","apiPort":65536})"),
         port_error("invalid value: integer `65536`, expected an integer from 0 to 65535")},
        {json::parse(R"({"role":"client","hubApiUrl":"x","apiPort":-1})"),
         port_error("invalid value: integer `-1`, expected an integer from 0 to 65535")},
        {json::parse(R"({"role":"client","hubApiUrl":"x","apiPort":8000.5})"),
         port_error("invalid type: floating point `8000.5`, expected an integer from 0 to 65535")},
        {json::parse(R"({"role":"client","hubApiUrl":"x","apiPort":8000.0})"),
         port_error("invalid type: floating point `8000.0`, expected an integer from 0 to 65535")},
        {json::parse(R"({"role":"client","hubApiUrl":"x","apiPort":"8000"})"),
         port_error(R"(invalid type: string "8000", expected an integer from 0 to 65535)")},
        {json::parse(R"({"role":"client","hubApiUrl":"x","apiPort":null})"),
         port_error("invalid type: null, expected an integer from 0 to 65535")},
        {json::parse(R"({"role":"client","hubApiUrl":"x"})"), missing_key("apiPort", command)},
        // hubApiUrl is read before apiPort is looked at, and role before both.
        {json::parse(R"({"role":"client","apiPort":"bad"})"), missing_key("hubApiUrl", command)},
        {json::parse(R"({"role":"client","hubApiUrl":8000,"apiPort":"bad"})"),
         args_error("hubApiUrl", command, "invalid type: integer `8000`, expected a string")},
        {json::parse(R"({"hubApiUrl":5})"), missing_key("role", command)},
        {json::parse(R"({"role":null,"hubApiUrl":"x","apiPort":1})"),
         args_error("role", command, "invalid type: null, expected a string")},
        {json::parse(R"([])"), missing_key("role", command)},
        // The role word is checked by the writer, after the arguments: exact and case-sensitive.
        {json::parse(R"({"role":"Server","hubApiUrl":"x","apiPort":1})"), "unknown role: Server"},
        {json::parse(R"({"role":"","hubApiUrl":"x","apiPort":1})"), "unknown role: "},
    };
    // One shell serves every case, since each case only rewrites role.json.
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Resetting the file to a known record before each case lets a rejection be checked as
        // leaving role.json untouched.
        ASSERT_TRUE(write_role_config("server", kHub, 8000));
        const auto before = load_role_config();
        auto reply = call(command, c.args);
        if (c.rejection.empty()) {
            EXPECT_TRUE(reply.ok) << reply.text;
            EXPECT_EQ(reply.text, "null");
            const auto after = load_role_config();
            ASSERT_TRUE(after);
            // Each accepted case must be stored word for word, e.g. "not even a URL" with port 0.
            EXPECT_EQ(role_word(after->role), c.args["role"].get<std::string>());
            EXPECT_EQ(after->hub_api_url, c.args["hubApiUrl"].get<std::string>());
            EXPECT_EQ(after->api_port, c.args["apiPort"].get<int>());
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.text, c.rejection);
            // Nothing is written when an argument is rejected, and nothing when the role word
            // alone is unknown.
            EXPECT_EQ(load_role_config(), before);
        }
    }
    // The running application keeps the role that boot used.
    EXPECT_EQ(call("cmd_get_role").text, R"({"api_port":8000,"hub_api_url":"http://127.0.0.1:8000","role":"server"})");
}

// Removing the file is idempotent: the second round finds it gone and must still answer null.
TEST_F(KeelbayCommandsTest, ResetRoleDeletesTheFileAndSucceedsWhenItIsAlreadyGone) {
    start();
    const auto path = *role_config_path();
    ASSERT_TRUE(std::filesystem::exists(path));
    for (int round = 0; round < 2; ++round) {
        auto reply = call("cmd_reset_role");
        EXPECT_TRUE(reply.ok) << reply.text;
        EXPECT_EQ(reply.text, "null");
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Something that is not a file in its place is left alone and reported.
    std::filesystem::create_directories(path / "inside");
    auto reply = call("cmd_reset_role");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "removing role.json");
    EXPECT_TRUE(std::filesystem::exists(path / "inside"));
}

// ---- services -----------------------------------------------------------------------------------------------

TEST_F(KeelbayCommandsTest, SidecarHealthReportsTheInstalledRecordsInStartOrderAndNothingElse) {
    start();
    // The slot is looked up as application state; the test needs it to exist before a manager can
    // be installed.
    auto* slot = app().try_state<sidecars::SidecarManagerSlot>();
    ASSERT_NE(slot, nullptr);
    // The slot is there but empty: boot has not installed a manager yet.
    EXPECT_EQ(call("cmd_sidecar_health").text, "[]");

    sidecars::SidecarManager manager;
    using sidecars::Sidecar;
    using sidecars::SidecarKind;
    using sidecars::SidecarState;
    // Four records in start order, two of them of the same kind, with detail text that needs
    // escaping in JSON.
    manager.sidecars = {
        sidecars::share_sidecar(Sidecar{.kind = SidecarKind::Postgres, .state = SidecarState::Running}),
        sidecars::share_sidecar(
            Sidecar{.kind = SidecarKind::HubApi, .state = SidecarState::Failed, .detail = "exit \"1\"\n"}),
        sidecars::share_sidecar(Sidecar{.kind = SidecarKind::NodeAgent, .state = SidecarState::Running}),
        sidecars::share_sidecar(
            Sidecar{.kind = SidecarKind::NodeAgent, .state = SidecarState::NotStarted, .detail = "no pairing code"}),
    };
    // Index 2 is the running NodeAgent; the expected answer has three entries, skipping it while
    // keeping the NodeAgent after it.
    manager.sidecars[2]->poison_for_testing();  // left out; the others are still reported
    ASSERT_TRUE(sidecars::install_sidecar_manager(slot, std::move(manager)));

    auto reply = call("cmd_sidecar_health");
    EXPECT_TRUE(reply.ok);
    // Kinds appear as their enum names, states as lower-case hyphenated words, and a missing
    // detail as an empty string.
    EXPECT_EQ(reply.text, R"([{"kind":"Postgres","state":"running","detail":""},)"
                          R"({"kind":"HubApi","state":"failed","detail":"exit \"1\"\n"},)"
                          R"({"kind":"NodeAgent","state":"not-started","detail":"no pairing code"}])");

    // A poisoned slot gives an empty array, not a rejection.
    slot->poison_for_testing();
    EXPECT_EQ(call("cmd_sidecar_health").text, "[]");
}

TEST(SidecarHealthCommandTest, WithoutTheSlotAnswersAnEmptyArray) {
    testing::TempHome home;
    // A shell built without the shell parts has no sidecar slot at all.
    HeadlessShell shell({.with_shell = false});
    std::optional<Result<framework::Answer>> answer;
    framework::Invoke invoke(
        "cmd_sidecar_health", json::object(), framework::Caller{"main-0", "main-0", kHub}, shell.app().core(),
        framework::Responder([&](Result<framework::Answer> result) { answer = std::move(result); }));
    // The answer is checked right after the dispatcher returns, so here the responder has run
    // before that return.
    ASSERT_TRUE(main_command_dispatcher(invoke));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, framework::Answer(framework::JsonText("[]")));
}

// ---- monitors -----------------------------------------------------------------------------------------------

TEST_F(KeelbayCommandsTest, ListMonitorsGivesLogicalFramesInPlatformOrderWithTheFirstPrimary) {
    using framework::Monitor;
    struct Case {
        std::string name;
        std::vector<Monitor> monitors;
        std::string answer;
    };
    // Logical frames are physical values divided by scale, with no rounding: monitor B at (-2049,
    // -7), 1366 × 768, scale 1.5 gives x -1366, y -7/1.5 = -4.666…, w 910.666…, h 512. Every
    // number prints as a double (1920.0), and only index 0 is primary.
    const std::vector<Case> cases = {
        {"one plain display",
         {Monitor{"A", {0, 0}, {1920, 1080}, 1.0}},
         R"([{"index":0,"x":0.0,"y":0.0,"w":1920.0,"h":1080.0,"scale":1.0,"is_primary":true}])"},
        {"one Retina display: its size in points",
         {Monitor{"Built-in", {0, 0}, {2880, 1800}, 2.0}},
         R"([{"index":0,"x":0.0,"y":0.0,"w":1440.0,"h":900.0,"scale":2.0,"is_primary":true}])"},
        {"two displays, the second left of the first and fractionally scaled: no rounding",
         {Monitor{"A", {0, 0}, {2560, 1440}, 2.0}, Monitor{"B", {-2049, -7}, {1366, 768}, 1.5}},
         R"([{"index":0,"x":0.0,"y":0.0,"w":1280.0,"h":720.0,"scale":2.0,"is_primary":true},)"
         R"({"index":1,"x":-1366.0,"y":-4.666666666666667,"w":910.6666666666666,"h":512.0,"scale":1.5,)"
         R"("is_primary":false}])"},
        {"no monitors", {}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case boots a shell whose backend reports that case's monitors.
        start({.shell = {.monitors = c.monitors}});
        auto reply = call("list_monitors");
        EXPECT_TRUE(reply.ok) << reply.text;
        EXPECT_EQ(reply.text, c.answer);
        stop();
    }
}

TEST_F(KeelbayCommandsTest, ListMonitorsRejectsWithThePlatformsErrorWhenTheListCannotBeRead) {
    start();
    // The backend's error text reaches the page unchanged, with no prefix.
    backend().fail_monitors("display server went away");
    auto reply = call("list_monitors");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "display server went away");
    // Clearing the failure shows that a failed read leaves no lasting state behind.
    backend().fail_monitors(std::nullopt);
    EXPECT_TRUE(call("list_monitors").ok);
}

}  // namespace
}  // namespace ostrel
