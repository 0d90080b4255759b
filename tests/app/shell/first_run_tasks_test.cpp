// The first-run commands that run on the shared runtime, called from the first-run page as the picker shows it:
// checking a hub address and checking for an update.

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/headless/memory_mdns.h"
#include "shell/first_run_window.h"
#include "shell_fixture.h"
#include "test_support/ports.h"
#include "test_support/scripted_http_server.h"

namespace ostrel {
namespace {

using test::ScriptedHttpServer;
using ::testing::HasSubstr;
using testing::HeadlessShell;
using testing::LogCapture;
using ::testing::StartsWith;
using testing::TempHome;

// A 200 response with a JSON body, as a healthy or unhealthy hub would send it.
std::vector<test::ScriptStep> health(const std::string& body) {
    return ScriptedHttpServer::answer("HTTP/1.1 200 OK", body, "Content-Type: application/json\r\n");
}

// What the page receives: the answer's exact text, or the rejection text.
struct Reply {
    bool ok = false;
    std::string text;
};

// A transport error, including no answer within 20 seconds, becomes a rejection with its plain
// text. A message whose ok is false or missing is a rejection carrying its payload string.
Reply call(HeadlessShell& shell, const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto raw = shell.backend().invoke_raw("first-run", command, args, std::chrono::seconds(20));
    if (!raw) return {false, raw.error().plain_text()};
    const auto message = nlohmann::json::parse(*raw);
    if (!message.value("ok", false)) return {false, message.at("payload").get<std::string>()};
    // The payload as the page got it, byte for byte: everything after "payload": up to the closing brace.
    const auto at = raw->find("\"payload\":");
    // This assumes "payload" is the last key and the message ends in one brace. For
    // {"ok":true,"payload":[]}, at+10 skips the 10 characters of "payload": and the length stops
    // before the final }, leaving [].
    return {true, raw->substr(at + 10, raw->size() - at - 11)};
}

class FirstRunTasksTest : public ::testing::Test {
protected:
    TempHome home;
    LogCapture logs;
};

// The typed address is normalised first, and only then is /api/health asked. The answer's keys
// come out sorted (service, url, version) whatever the order in the hub's body, and a missing
// service or version becomes "". A false ok, a status other than 200, or an address that fails to
// normalise each gives its own rejection.
TEST_F(FirstRunTasksTest, ProbeAnswersTheNormalisedAddressOfAHealthyHubOrTheReason) {
    ScriptedHttpServer server;
    const std::string port = std::to_string(server.port());
    const std::string url = "http://127.0.0.1:" + port;
    struct Case {
        const char* label;
        std::vector<test::ScriptStep> script;
        std::string typed;
        Reply reply;
    };
    const std::vector<Case> cases = {
        {"healthy, keys sorted",
         health(R"({"version":"1.4.0","ok":true,"service":"keelbay-v2-hub"})"),
         " 127.0.0.1:" + port + "/ ",
         {true, R"({"service":"keelbay-v2-hub","url":")" + url + R"(","version":"1.4.0"})"}},
        {"healthy with nothing else",
         health(R"({"ok":true})"),
         url,
         {true, R"({"service":"","url":")" + url + R"(","version":""})"}},
        {"unhealthy",
         health(R"({"ok":false,"service":"s","version":"v"})"),
         "127.0.0.1:" + port,
         {false, url + " answered but reported itself unhealthy"}},
        {"not a hub",
         ScriptedHttpServer::answer("HTTP/1.1 404 Not Found", ""),
         url,
         {false, url + "/api/health answered 404 Not Found"}},
        {"address that does not normalise",
         health(R"({"ok":true})"),
         "ftp://127.0.0.1",
         {false, "ftp:// is not supported — use http:// or https://"}},
        {"empty address", health(R"({"ok":true})"), "  ", {false, "enter a hub address"}},
    };
    HeadlessShell shell;  // no role: the picker's page is the caller
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case installs its own script for the health path before probing.
        server.on("/api/health", c.script);
        const auto reply = call(shell, "firstrun_probe_hub", {{"url", c.typed}});
        EXPECT_EQ(reply.ok, c.reply.ok) << reply.text;
        EXPECT_EQ(reply.text, c.reply.text);
    }
}

TEST_F(FirstRunTasksTest, ProbeArgumentsAndUnreachableHubs) {
    HeadlessShell shell;
    const auto missing = call(shell, "firstrun_probe_hub");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(
        missing.text,
        "invalid args `url` for command `firstrun_probe_hub`: command firstrun_probe_hub missing required key url");
    const auto typed = call(shell, "firstrun_probe_hub", {{"url", 8000}});
    EXPECT_FALSE(typed.ok);
    EXPECT_THAT(typed.text, StartsWith("invalid args `url` for command `firstrun_probe_hub`: "));

    // A port with nothing listening on it; the text after "(" is the system's reason, so only the
    // prefix is checked.
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
    const auto unreachable = call(shell, "firstrun_probe_hub", {{"url", refused}});
    EXPECT_FALSE(unreachable.ok);
    EXPECT_THAT(unreachable.text, StartsWith("could not reach " + refused + "/api/health ("));
}

// The slow hub holds its answer for 1.5 s while another command is asked. The state answer
// arriving before the probe finishes shows the probe did not block the page's other calls.
TEST_F(FirstRunTasksTest, ProbesRunSideBySideWithoutHoldingTheEventLoop) {
    ScriptedHttpServer slow;
    slow.on("/api/health",
            {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", std::chrono::milliseconds(1500)}});
    HeadlessShell shell;
    // The flag is atomic because the probing thread writes it while the main thread reads it.
    std::atomic<bool> slow_answered = false;
    std::thread waiting([&] {
        EXPECT_TRUE(call(shell, "firstrun_probe_hub", {{"url", slow.base()}}).ok);
        slow_answered = true;
    });
    // Meanwhile the page is answered at once.
    const auto state = call(shell, "firstrun_state");
    EXPECT_EQ(state.text, R"({"mode":"picker"})");
    EXPECT_FALSE(slow_answered);
    // Joining before the server and shell go out of scope keeps the probe's call from outliving
    // them.
    waiting.join();
}

// An in-memory mDNS network holding two resolved hubs on port 8000, in the order they are
// reported.
std::shared_ptr<framework::headless::MemoryMdns> network_with_hubs() {
    auto mdns = std::make_shared<framework::headless::MemoryMdns>();
    const auto resolved = [](std::string host, std::string address) {
        using framework::MdnsBrowseEvent;
        return MdnsBrowseEvent{.kind = MdnsBrowseEvent::Kind::ServiceResolved,
                               .instance = "Keel-Bay@" + host,
                               .resolved = framework::MdnsResolvedService{
                                   .instance = "Keel-Bay@" + host,
                                   .host_name = host,
                                   .port = 8000,
                                   .addresses = {framework::MdnsAddress{.text = std::move(address)}}}};
    };
    // The second name is not UTF-8: the answer carries U+FFFD in place of the bad byte instead of failing.
    mdns->add_browse_events({resolved("studio.local", "192.0.2.7"), resolved("bad\xFFname.local", "192.0.2.8")});
    return mdns;
}

// Hubs come back in the order they were resolved. Each has the keys name, address and via in that
// order, which is not alphabetical, unlike the probe's answer. The address is built from the
// resolved address and port.
TEST_F(FirstRunTasksTest, DiscoverAnswersTheHubsInOrderWithTheirKeysInOrder) {
    // An installed layout: the resource folder beside the executable, without a tailnet tool in it.
    std::filesystem::create_directories(home.path() / "app" / "resources" / "binaries");
    testing::ShellOptions options;
    options.mdns = network_with_hubs();
    options.executable = home.path() / "app" / "keel-bay-v2";
    HeadlessShell shell(std::move(options));
    const auto reply = call(shell, "firstrun_discover");
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(
        reply.text,
        R"([{"name":"studio.local","address":"http://192.0.2.7:8000","via":"Local network"},)"
        "{\"name\":\"bad\xEF\xBF\xBDname.local\",\"address\":\"http://192.0.2.8:8000\",\"via\":\"Local network\"}]");
}

TEST_F(FirstRunTasksTest, DiscoverAnswersAnEmptyListWhenNothingCanBeSearched) {
    // No mDNS responder and no tailnet daemon: nothing found, nothing logged.
    {
        // The default options give no mDNS network, so the list is empty.
        HeadlessShell shell;
        const auto reply = call(shell, "firstrun_discover");
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.text, "[]");
    }
    // No resource folder: a warning, and still an empty list.
    testing::ShellOptions options;
    options.mdns = network_with_hubs();
    // Without a resource folder, discovery answers an empty list even though mDNS holds two hubs.
    options.executable = home.path() / "nowhere" / "keel-bay-v2";
    HeadlessShell shell(std::move(options));
    const auto reply = call(shell, "firstrun_discover");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "[]");
    const auto lines = logs.lines();
    // The failure message prints every captured line, so a missing warning can be diagnosed.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("warning resource dir unavailable for discovery: ");
    })) << fmt::format("{}", fmt::join(lines, "\n"));
}

// A feed and installer that the test scripts.
struct UpdateScript {
    // Every check returns this scripted result; it is no offer unless a test sets one. The
    // counters are atomic because the install runs after the command has answered.
    Result<std::optional<framework::UpdateOffer>> check = std::optional<framework::UpdateOffer>{};
    std::atomic<int> checks = 0;
    std::atomic<int> installs = 0;
};

// The checks answer as scripted, and installs always fail with a signature error.
class ScriptedUpdateClient final : public framework::UpdateClient {
public:
    explicit ScriptedUpdateClient(std::shared_ptr<UpdateScript> script) : script_(std::move(script)) {}
    Result<std::optional<framework::UpdateOffer>> check() override {
        ++script_->checks;
        return script_->check;
    }
    Result<void> download_and_install(const framework::UpdateOffer&) override {
        ++script_->installs;
        return fail("the package's signature does not match");
    }

private:
    std::shared_ptr<UpdateScript> script_;
};

// Each build makes a new client that shares the test's script, so the counters see every call.
testing::ShellOptions with_update_client(const std::shared_ptr<UpdateScript>& script) {
    testing::ShellOptions options;
    options.update_client = {
        .build = [script](const framework::UpdateClientSetup&) -> Result<std::unique_ptr<framework::UpdateClient>> {
            return std::make_unique<ScriptedUpdateClient>(script);
        },
        .clean_up_after_start = {}};
    return options;
}

// No offer answers "false" and a failed check answers a rejection; in both cases one check is made
// and no install is started. An offer answers "true" at once, and the install goes on afterwards.
TEST_F(FirstRunTasksTest, CheckForUpdateAnswersTheFlagAndInstallsOnlyWhenOneIsOffered) {
    // Nothing newer answers false; a feed that cannot be asked is a failed check, not "no update yet".
    const std::vector<std::tuple<Result<std::optional<framework::UpdateOffer>>, bool, std::string>> nothing = {
        {std::optional<framework::UpdateOffer>{}, true, "false"},
        {fail("feed unreachable"), false, "could not check for an update: feed unreachable"},
    };
    for (const auto& [check, ok, text] : nothing) {
        SCOPED_TRACE(text);
        auto script = std::make_shared<UpdateScript>();
        script->check = check;
        HeadlessShell shell(with_update_client(script));
        const auto reply = call(shell, "firstrun_check_update");
        EXPECT_EQ(reply.ok, ok) << reply.text;
        EXPECT_EQ(reply.text, text);
        // The pause gives a wrongly started install time to show up in the counter.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(script->installs, 0);
        EXPECT_EQ(script->checks, 1);
    }

    auto script = std::make_shared<UpdateScript>();
    script->check =
        std::optional<framework::UpdateOffer>{framework::UpdateOffer{.version = "9.0.0",
                                                                     .notes = {},
                                                                     .package_url = "https://updates.example/p.tar.gz",
                                                                     .signature = "s",
                                                                     .size = 1}};
    HeadlessShell shell(with_update_client(script));
    const auto reply = call(shell, "firstrun_check_update");
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "true");
    // The install goes on after the answer; its failure is logged and shown, and the application keeps running.
    EXPECT_TRUE(logs.wait_for(
        "error first-run update install failed: update 9.0.0 failed to install: the package's signature does not match",
        std::chrono::seconds(10)))
        << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    // The dialog may appear after the log line, so it is polled for every 5 ms for up to 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shell.backend().dialogs().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(shell.backend().dialogs().size(), 1u);
    EXPECT_EQ(shell.backend().dialogs().front().dialog.title, "Update failed");
    EXPECT_EQ(script->installs, 1);
    EXPECT_FALSE(shell.ended());
    EXPECT_TRUE(shell.backend().window("first-run"));
    // True here shows the failure dialog was still waiting for an answer.
    EXPECT_TRUE(shell.backend().answer_dialog(true));
}

// Without an update client, the check is refused with this exact text instead of answering a flag.
TEST_F(FirstRunTasksTest, CheckForUpdateWithoutAnUpdateClientRejectsWithItsText) {
    HeadlessShell shell;
    const auto reply = call(shell, "firstrun_check_update");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "this application has no update client");
}

}  // namespace
}  // namespace ostrel
