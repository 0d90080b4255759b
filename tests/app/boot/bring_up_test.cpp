// The boot on the headless backend, against a scripted hub: the stages and their order, the client's probe loop,
// the build check's three outcomes, the failure path with its dialog, the hand-off to the main windows and the
// safety net. A client starts no database, so these run without PostgreSQL; the services it does start are small
// stand-in scripts in a resource folder of the test's own.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../shell/shell_fixture.h"
#include "base/paths.h"
#include "boot/bring_up.h"
#include "boot/hub_probes.h"
#include "boot/mdns_announcement.h"
#include "boot/splash_progress.h"
#include "framework/headless/memory_mdns.h"
#include "framework/headless/memory_port_owners.h"
#ifdef OSTREL_STANDIN_PATH
#include "framework/linux/proc_port_owners.h"
#endif
#include "records/role_store.h"
#include "records/window_state_file.h"
#include "shell/first_run_window.h"
#include "shell/main_windows.h"
#include "sidecars/launch.h"
#include "sidecars/leftovers.h"
#include "sidecars/manager.h"
#include "sidecars/start_gate.h"
#include "test_support/log_capture.h"
#include "test_support/ports.h"
#include "test_support/scripted_http_server.h"
#include "test_support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HeadlessShell;
using ::testing::Not;
using testing::TempHome;

class BootLog : public test::LogCapture {
public:
    BootLog()
        : test::LogCapture({"keel_bay_v2", "keel_bay_v2::boot", "keel_bay_v2::splash", "keel_bay_v2::sidecars",
                            "keel_bay_v2::window_state"}) {}

    // The stage names in the order they were logged.
    [[nodiscard]] std::vector<std::string> stages() const {
        std::vector<std::string> found;
        constexpr std::string_view kPrefix = "info boot stage → ";
        for (const auto& line : lines()) {
            if (line.starts_with(kPrefix)) found.push_back(line.substr(kPrefix.size()));
        }
        return found;
    }
};

std::vector<test::ScriptStep> json_answer(const std::string& body) {
    return ScriptedHttpServer::answer("HTTP/1.1 200 OK", body, "Content-Type: application/json\r\n");
}

// Polls until `condition` holds, or gives up after a limit far above what a boot here takes on a loaded machine
// under the sanitizers: it only stops a hung test.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5min) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(25ms);
    }
    return true;
}

// A resource folder whose services are stand-ins that only wait to be stopped.
class BootFixture : public ::testing::Test {
protected:
    void SetUp() override {
        set_first_run_mode(FirstRunMode{FirstRunMode::Done{}});
        const auto binaries = app_dir.path() / "resources" / "binaries";
        std::filesystem::create_directories(binaries);
        // `syncthing generate` (run before Syncthing's first start) leaves a configuration whose GUI has a password.
        // The shell stays the service's program (no exec), as the record of started services has it.
        const char* generate =
            "[ \"$1\" = generate ] && { printf '<gui ><user>u</user><password>p</password></gui>' "
            ">\"$3/config.xml\"; exit; }\n";
        for (const char* name : {"tailscaled", "syncthing"}) {
            std::ofstream(binaries / name) << "#!/bin/sh\n"
                                           << (name == std::string_view("syncthing") ? generate : "") << "sleep 600\n";
            ::chmod((binaries / name).c_str(), 0755);
        }
    }

    void store_client_role(const std::string& hub_url) { ASSERT_TRUE(write_role_config("client", hub_url, 8000)); }

    // A server on an external database (no PostgreSQL to run) whose API port is `server_hub`'s: the readiness
    // wait and the build check both ask the scripted hub, while a stand-in takes hub-api's place.
    void store_server_role(const ScriptedHttpServer& server_hub) {
        const auto binaries = app_dir.path() / "resources" / "binaries";
        std::ofstream(binaries / "hub-api") << "#!/bin/sh\nsleep 600\n";
        ::chmod((binaries / "hub-api").c_str(), 0755);
        const auto path = role_config_path();
        ASSERT_TRUE(path);
        std::filesystem::create_directories(path->parent_path());
        std::ofstream(*path) << format_role_config(RoleConfig{Role::Server, server_hub.base(),
                                                              static_cast<std::uint16_t>(server_hub.port()),
                                                              "postgresql://hub@127.0.0.1:1/keelbay_v2"});
        ::chmod(path->c_str(), 0600);
        // The scripted hub stands for the hub-api the boot starts.
        ports->hold_by_checked_process(static_cast<std::uint16_t>(server_hub.port()));
    }

    testing::ShellOptions shell_options(std::vector<framework::Monitor> monitors = {
                                            framework::Monitor{"one", {0, 0}, {1920, 1080}, 1.0}}) {
        return {.monitors = std::move(monitors), .port_owners = ports, .executable = app_dir.path() / "keel-bay-v2"};
    }

    // Runs a whole boot thread with shrunk waits; returns once the boot thread has ended.
    void boot(HeadlessShell& shell, BootTimings timings = fast_timings()) {
        shell.app().manage(timings);
        std::thread thread([app = shell.app()] { run_boot_thread(app); });
        thread.join();
    }

    // Runs a whole boot thread that is expected to reach the workspace. One that stops at its failure dialog
    // instead fails the test, and is let go.
    void boot_to_workspace(HeadlessShell& shell) {
        shell.app().manage(fast_timings());
        std::thread thread([app = shell.app()] { run_boot_thread(app); });
        wait_until([&] { return logs.contains("info boot stage → workspace") || !shell.backend().dialogs().empty(); });
        if (const auto dialogs = shell.backend().dialogs(); !dialogs.empty()) {
            ADD_FAILURE() << "the boot failed: " << dialogs[0].dialog.message;
            (void)shell.backend().answer_dialog(true);
        }
        thread.join();
    }

    // Starts a boot thread that is expected to stop at its dialog.
    std::thread boot_until_dialog(HeadlessShell& shell, BootTimings timings = fast_timings()) {
        shell.app().manage(timings);
        std::thread thread([app = shell.app()] { run_boot_thread(app); });
        wait_until([&] { return !shell.backend().dialogs().empty(); });
        return thread;
    }

    static BootTimings fast_timings() {
        // A healthy hub answers the first probe, and a page loads long before the safety net: these limits only
        // end a boot that hangs.
        return {.hub_probe_deadline = 10min, .hub_probe_pause = 750ms, .safety_net = 10min};
    }

    TempHome home;
    const std::shared_ptr<framework::headless::MemoryPortOwners> ports =
        std::make_shared<framework::headless::MemoryPortOwners>();
    test::TempDir app_dir{"ostrel-app"};
    BootLog logs;
    ScriptedHttpServer hub;
};

// ---- a client's whole boot ----------------------------------------------------------------------------------

TEST_F(BootFixture, HealthyClientReachesTheWorkspaceAndHandsOverFromTheSplash) {
    hub.on("/api/health", json_answer(R"({"ok":true,"service":"hub-api","version":"0.3.0"})"));
    hub.on("/api/version", json_answer(R"({"commit":")" + std::string(build_commit_stamp()) + R"(","branch":"main"})"));
    store_client_role(hub.base());
    auto options = shell_options(
        {framework::Monitor{"a", {0, 0}, {2560, 1440}, 1.0}, framework::Monitor{"b", {2560, 0}, {2880, 1800}, 2.0}});
    const auto mdns = std::make_shared<framework::headless::MemoryMdns>();
    options.mdns = mdns;
    HeadlessShell shell(options);
    boot(shell);

    EXPECT_THAT(logs.stages(), ElementsAre("services", "database", "api", "workspace", "ready"));
    // A client never announces a hub.
    EXPECT_TRUE(mdns->registered().empty());
    EXPECT_EQ(mdns->live_responders(), 0);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("mDNS"), std::string::npos) << line;
    EXPECT_TRUE(logs.contains("info hub " + hub.base() + " is up (hub-api 0.3.0)"));
    if (build_commit_stamp() != "unknown") {
        EXPECT_TRUE(logs.contains("info build check: app and hub are the same commit"));
    }
    EXPECT_EQ(shell.app().try_state<AppState>()->role_config.hub_api_url, hub.base());

    // The page of main-0 finished loading: the splash is gone and every main window is shown.
    EXPECT_FALSE(shell.backend().window("splash"));
    const auto first = shell.backend().window("main-0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->url, hub.base() + "/?monitor=0");
    EXPECT_TRUE(first->visible);
    EXPECT_TRUE(first->spec.decorations);
    EXPECT_EQ(first->spec.min_inner_size, (framework::LogicalSize{1024, 680}));
    EXPECT_EQ(first->size, (framework::LogicalSize{1440, 900}));
    EXPECT_EQ(first->position, (framework::LogicalPosition{560, 270}));
    const auto second = shell.backend().window("main-1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->url, hub.base() + "/?monitor=1");
    EXPECT_FALSE(second->spec.decorations);
    EXPECT_EQ(second->size, (framework::LogicalSize{1440, 900}));
    EXPECT_EQ(second->position, (framework::LogicalPosition{1280, 0}));

    // A client without a pending pairing code leaves its node agent unpaired; its other services run.
    auto list = sidecars::sidecar_health_snapshot(shell.app().try_state<sidecars::SidecarManagerSlot>());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0]->lock()->state, sidecars::SidecarState::NotStarted);
    EXPECT_TRUE((*list)[1]->lock()->child);

    // Every later load of main-0 hands over again: hidden windows come back. (Here the first load finished before
    // main-1 was built, which a real page never does.)
    auto main_0 = shell.app().get_window("main-0");
    ASSERT_TRUE(main_0);
    ASSERT_TRUE(main_0->hide());
    ASSERT_TRUE(shell.backend().load_page("main-0", hub.base() + "/?monitor=0"));
    for (const char* label : {"main-0", "main-1"}) {
        const auto window = shell.backend().window(label);
        ASSERT_TRUE(window) << label;
        EXPECT_TRUE(window->visible) << label;
    }
    EXPECT_THAT(logs.stages(), ElementsAre("services", "database", "api", "workspace", "ready", "ready"));
}

TEST_F(BootFixture, ClientWhoseHubStaysUnhealthyFailsAfterTheDeadlineWithTheDialog) {
    hub.on("/api/health", json_answer(R"({"ok":false})"));
    store_client_role(hub.base());
    HeadlessShell shell(shell_options());
    // The wait's clock stands still until the hub has been asked three times, then jumps an hour: the deadline
    // runs out during the third attempt however long each attempt takes, and no pause follows it.
    auto timings = fast_timings();
    timings.hub_probe_deadline = 10min;
    const auto clock_start = std::chrono::steady_clock::now();
    timings.now = [this, clock_start] {
        return clock_start + (std::ranges::count(hub.targets(), "/api/health") >= 3 ? 1h : 0h);
    };
    const auto started = std::chrono::steady_clock::now();
    auto thread = boot_until_dialog(shell, timings);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(std::ranges::count(hub.targets(), "/api/health"), 3);
    EXPECT_GE(elapsed, 2 * timings.hub_probe_pause) << "a pause follows each of the first two attempts";
    const std::string failure = "could not reach the Ostrel server at " + hub.base() + " — " + hub.base() +
                                " answered but is not healthy. Check that the server Mac is awake and on the same "
                                "network/tailnet, or choose another hub.";
    EXPECT_TRUE(logs.contains("error bring-up failed: " + failure));
    EXPECT_THAT(logs.stages(), ElementsAre("services", "database"));

    const auto dialogs = shell.backend().dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].dialog.title, "Ostrel — startup failed");
    EXPECT_EQ(dialogs[0].dialog.kind, framework::MessageDialog::Kind::Error);
    EXPECT_EQ(dialogs[0].dialog.message,
              "Ostrel couldn't start.\n\n" + failure +
                  "\n\nThe services Ostrel had started (its database and API) have been shut down. Try launching "
                  "again; if it keeps failing, check Ostrel's log on standard error (filter: hub-api) for the "
                  "underlying error, or reinstall.");
    // The splash stays, showing the failure, until the exit.
    EXPECT_TRUE(shell.backend().window("splash"));

    ASSERT_TRUE(shell.backend().answer_dialog(false));  // the client's Quit
    thread.join();
    EXPECT_EQ(shell.wait_for_end(), Result<int>(1));
    EXPECT_FALSE(shell.backend().window("main-0"));
}

TEST_F(BootFixture, UnreachableHubNamesTheProbesOwnError) {
    int closed_port = 0;
    {
        ScriptedHttpServer gone;
        closed_port = gone.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port);
    store_client_role(url);
    HeadlessShell shell(shell_options());
    auto thread = boot_until_dialog(shell, {.hub_probe_deadline = 0ms, .hub_probe_pause = 750ms, .safety_net = 5s});
    const auto lines = logs.lines();
    const auto failed = std::ranges::find_if(
        lines, [](const std::string& line) { return line.starts_with("error bring-up failed: "); });
    ASSERT_NE(failed, lines.end());
    EXPECT_THAT(*failed, HasSubstr("could not reach the Ostrel server at " + url + " — could not reach " + url +
                                   "/api/health ("));
    ASSERT_TRUE(shell.backend().answer_dialog(false));  // the client's Quit
    thread.join();
    EXPECT_EQ(shell.wait_for_end(), Result<int>(1));
}

TEST_F(BootFixture, HubOfAnotherBuildStopsAtTheMismatchWindow) {
    hub.on("/api/health", json_answer(R"({"ok":true,"service":"hub-api","version":"0.3.0"})"));
    hub.on("/api/version", json_answer(R"({"commit":"0123456789abcdef","branch":"release/2"})"));
    store_client_role(hub.base());
    HeadlessShell shell(shell_options());
    if (build_commit_stamp() == "unknown") GTEST_SKIP() << "this build carries no commit stamp";
    boot(shell, {.hub_probe_deadline = 10min, .hub_probe_pause = 750ms, .safety_net = 300ms});

    EXPECT_TRUE(logs.contains(fmt::format(
        "error REFUSING to open a workspace: this app is {} but the hub at {} is 0123456789abcdef (release/2)",
        build_commit_stamp(), hub.base())));
    EXPECT_THAT(logs.stages(), ElementsAre("services", "database", "api"));
    EXPECT_FALSE(shell.backend().window("splash"));
    EXPECT_FALSE(shell.backend().window("main-0"));
    const auto window = shell.backend().window("first-run");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->spec.inner_size, (framework::LogicalSize{600, 460}));
    EXPECT_EQ(current_first_run_mode(),
              (FirstRunMode{FirstRunMode::Mismatch{std::string(build_commit_stamp()), "0123456789abcdef", "release/2",
                                                   hub.base()}}));
    // Nothing later ran: no node services, and no safety net.
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(logs.contains(
        "warning primary window did not signal page-load in time — handing off to main via safety-net timer"));
    auto list = sidecars::sidecar_health_snapshot(shell.app().try_state<sidecars::SidecarManagerSlot>());
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_FALSE(shell.ended());
}

// A server announces its hub only once the hub has passed the build check: a server stopped at the mismatch window
// offers new clients nothing, while the services it started keep running. The same server with a hub of this build
// announces it, which shows that the boot gets that far here.
TEST_F(BootFixture, ServerAnnouncesItsHubOnlyPastTheBuildCheck) {
    struct Case {
        const char* name;
        std::string commit;
        bool announced;
    };
    const std::vector<Case> cases = {
        {"a hub of another build", "0123456789abcdef", false},
        {"a hub of this build", std::string(build_commit_stamp()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A build without a commit stamp calls every build check inconclusive: it never meets a mismatch.
        if (!c.announced && build_commit_stamp() == "unknown") continue;
        set_first_run_mode(FirstRunMode{FirstRunMode::Done{}});
        ScriptedHttpServer server_hub;
        server_hub.on("/api/health", json_answer(R"({"ok":true,"service":"hub-api","version":"0.3.0"})"));
        server_hub.on("/api/version", json_answer(R"({"commit":")" + c.commit + R"(","branch":"release/2"})"));
        store_server_role(server_hub);
        auto options = shell_options();
        const auto mdns = std::make_shared<framework::headless::MemoryMdns>();
        options.mdns = mdns;
        HeadlessShell shell(options);
        // The process keeps its first announcement; a later one is only logged.
        const bool first_in_process = !hub_mdns_responder_slot().filled();
        const auto lines_before = logs.lines().size();
        if (c.announced) {
            boot_to_workspace(shell);
        } else {
            boot(shell);
        }

        const auto all = logs.lines();
        std::vector<std::string> announcements;
        std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(lines_before), all.end(),
                     std::back_inserter(announcements),
                     [](const std::string& line) { return line.find("mDNS") != std::string::npos; });
        auto list = sidecars::sidecar_health_snapshot(shell.app().try_state<sidecars::SidecarManagerSlot>());
        ASSERT_TRUE(list);
        ASSERT_FALSE(list->empty());
        EXPECT_EQ(list->front()->lock()->kind, sidecars::SidecarKind::HubApi);
        EXPECT_TRUE(list->front()->lock()->child) << "hub-api is not running";
        if (c.announced) {
            ASSERT_EQ(announcements.size(), 1u) << fmt::format("{}", fmt::join(announcements, "\n"));
            EXPECT_THAT(announcements[0], ::testing::MatchesRegex("info advertising Keel-Bay@.+ on the local "
                                                                  "network \\(mDNS\\)"));
            if (first_in_process) {
                const auto registered = mdns->registered();
                ASSERT_EQ(registered.size(), 1u);
                EXPECT_EQ(registered[0].type, kHubServiceType);
                EXPECT_EQ(registered[0].port, static_cast<std::uint16_t>(server_hub.port()));
            }
            EXPECT_TRUE(shell.backend().window("main-0"));
        } else {
            EXPECT_TRUE(announcements.empty()) << fmt::format("{}", fmt::join(announcements, "\n"));
            EXPECT_TRUE(mdns->registered().empty());
            EXPECT_EQ(mdns->live_responders(), 0);
            EXPECT_EQ(current_first_run_mode(),
                      (FirstRunMode{FirstRunMode::Mismatch{std::string(build_commit_stamp()), c.commit, "release/2",
                                                           server_hub.base()}}));
            EXPECT_TRUE(shell.backend().window("first-run"));
            EXPECT_FALSE(shell.backend().window("main-0"));
            EXPECT_EQ(list->size(), 1u) << "a service past the build check was started";
        }
    }
}

TEST_F(BootFixture, HubWithAnUnknownCommitIsInconclusiveAndTheWorkspaceOpens) {
    hub.on("/api/health", json_answer(R"({"ok":true,"service":"hub-api","version":"0.3.0"})"));
    hub.on("/api/version", json_answer(R"({"commit":"unknown","branch":""})"));
    store_client_role(hub.base());
    HeadlessShell shell(shell_options());
    boot(shell);
    const std::string reason = build_commit_stamp() == "unknown"
                                   ? "this build carries no commit stamp (local/dev build)"
                                   : "the hub at " + hub.base() + " reports an unknown commit";
    EXPECT_TRUE(logs.contains("warning build check inconclusive — " + reason + "; continuing"));
    EXPECT_THAT(logs.stages(), ElementsAre("services", "database", "api", "workspace", "ready"));
    EXPECT_TRUE(shell.backend().window("main-0"));
}

TEST_F(BootFixture, FailureBeforeTheManagerSaysNothingWasStarted) {
    store_client_role(hub.base());
    // No resource folder beside this executable.
    HeadlessShell shell({.executable = app_dir.path() / "elsewhere" / "keel-bay-v2"});
    std::filesystem::remove_all(app_dir.path() / "resources");
    auto thread = boot_until_dialog(shell);
    const auto dialogs = shell.backend().dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_THAT(dialogs[0].dialog.message, HasSubstr("\n\nresource dir not found"));
    EXPECT_THAT(dialogs[0].dialog.message,
                HasSubstr("\n\nNothing had been started yet, so nothing was left running. Try launching again"));
    EXPECT_TRUE(logs.stages().empty());
    ASSERT_TRUE(shell.backend().answer_dialog(false));
    thread.join();
    EXPECT_EQ(shell.wait_for_end(), Result<int>(1));
}

// The main windows cannot all be opened: the boot fails with the window message around the framework's own error,
// and a window that failed stops the monitors after it. Windows already built stay, hidden (their pages never
// finish loading here, so nothing hands over to them).
TEST_F(BootFixture, WindowsThatCannotBeOpenedFailTheBootAndStopTheLaterMonitors) {
    hub.on("/api/health", json_answer(R"({"ok":true})"));
    hub.on("/api/version", json_answer(R"({"commit":"unknown"})"));
    store_client_role(hub.base());
    const std::vector<framework::Monitor> three = {framework::Monitor{"a", {0, 0}, {1920, 1080}, 1.0},
                                                   framework::Monitor{"b", {1920, 0}, {1920, 1080}, 1.0},
                                                   framework::Monitor{"c", {3840, 0}, {1920, 1080}, 1.0}};
    struct Case {
        const char* name;
        std::function<void(framework::headless::HeadlessBackend&)> fault;
        std::string error;
        std::vector<std::string> built;  // main windows that exist afterwards
    };
    const std::vector<Case> cases = {
        {"the monitor list is unavailable",
         [](auto& backend) { backend.fail_monitors("the display server went away"); },
         "the display server went away",
         {}},
        {"the window of monitor 1 cannot be built",
         [](auto& backend) { backend.fail_window_creation("main-1", "out of window resources"); },
         "creating window main-1: out of window resources",
         {"main-0"}},
        {"the window of monitor 0 cannot be built",
         [](auto& backend) { backend.fail_window_creation("main-0", "out of window resources"); },
         "creating window main-0: out of window resources",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = shell_options(three);
        options.auto_load_pages = false;
        options.before_run = c.fault;
        HeadlessShell shell(options);
        auto thread = boot_until_dialog(shell);
        const auto dialogs = shell.backend().dialogs();
        if (dialogs.empty()) {
            ADD_FAILURE() << "the boot did not fail";
            thread.join();
            continue;
        }
        const std::string failure = "window creation failed: " + c.error;
        EXPECT_EQ(dialogs[0].dialog.message, startup_failed_message(failure, true));
        // Another hub would not help here: the dialog has its single button.
        EXPECT_FALSE(dialogs[0].dialog.cancel_label);
        EXPECT_TRUE(logs.contains("error bring-up failed: " + failure));

        std::vector<std::string> main_windows;
        for (const auto& label : shell.backend().window_labels()) {
            if (label.starts_with("main-")) main_windows.push_back(label);
        }
        EXPECT_EQ(main_windows, c.built);
        for (const auto& label : main_windows) EXPECT_FALSE(shell.backend().window(label)->visible) << label;

        ASSERT_TRUE(shell.backend().answer_dialog(true));
        thread.join();
        EXPECT_EQ(shell.wait_for_end(), Result<int>(1));
    }
}

// A client whose hub does not answer would fail at every launch: the dialog's way out removes the role and opens
// the first-run picker in this process, and a role chosen there starts a new boot.
TEST_F(BootFixture, AFailedClientCanChooseAnotherHubFromTheDialog) {
    hub.on("/api/health", json_answer(R"({"ok":false})"));
    store_client_role(hub.base());
    HeadlessShell shell(shell_options());
    auto thread = boot_until_dialog(shell, {.hub_probe_deadline = 0ms, .hub_probe_pause = 750ms, .safety_net = 5s});
    const auto dialogs = shell.backend().dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].dialog.ok_label, std::optional<std::string>("Choose Another Hub"));
    EXPECT_EQ(dialogs[0].dialog.cancel_label, std::optional<std::string>("Quit"));
    EXPECT_THAT(dialogs[0].dialog.message, HasSubstr("or choose another hub."));
    EXPECT_THAT(dialogs[0].dialog.message, Not(HasSubstr("Console.app")));

    ASSERT_TRUE(shell.backend().answer_dialog(true));
    thread.join();
    EXPECT_FALSE(load_role_config());
    EXPECT_FALSE(shell.backend().window("splash"));
    ASSERT_TRUE(shell.backend().window("first-run"));
    EXPECT_TRUE(std::holds_alternative<FirstRunMode::Picker>(current_first_run_mode().value));
    EXPECT_FALSE(shell.ended());
    // The failure was left behind: a quit from the picker is an ordinary one.
    shell.backend().stop_signal();
    EXPECT_EQ(shell.wait_for_end(), Result<int>(0));
}

// However the startup-failed dialog goes, the process ends as a failed start: its button, its other button, or a
// stop signal while it is shown.
TEST_F(BootFixture, AFailedStartEndsWithCodeOneHoweverTheDialogGoes) {
    enum class Ending { Ok, Quit, StopSignal };
    struct Case {
        const char* name;
        const char* role;
        Ending ending;
    };
    const std::vector<Case> cases = {
        {"a server's OK", "server", Ending::Ok},
        {"a server's dialog under a stop signal", "server", Ending::StopSignal},
        {"a client's Quit", "client", Ending::Quit},
        {"a client's dialog under a stop signal", "client", Ending::StopSignal},
    };
    hub.on("/api/health", json_answer(R"({"ok":false})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<HeadlessShell> shell_holder;
        if (c.role == std::string_view("client")) {
            store_client_role(hub.base());  // a hub that never answers healthy: the dialog with the way out
            shell_holder.emplace(shell_options());
        } else {
            store_server_role(hub);
            // No resource folder beside this executable: the boot fails at once.
            shell_holder.emplace(testing::ShellOptions{.executable = app_dir.path() / "elsewhere" / "keel-bay-v2"});
        }
        auto& shell = *shell_holder;
        auto thread = boot_until_dialog(shell, {.hub_probe_deadline = 0ms, .hub_probe_pause = 750ms, .safety_net = 5s});
        ASSERT_EQ(shell.backend().dialogs().size(), 1u);
        if (c.ending == Ending::StopSignal) {
            shell.backend().stop_signal();
        } else {
            ASSERT_TRUE(shell.backend().answer_dialog(c.ending == Ending::Ok));
        }
        thread.join();
        EXPECT_EQ(shell.wait_for_end(), Result<int>(1));
        EXPECT_TRUE(load_role_config());
    }
}

TEST_F(BootFixture, SafetyNetHandsOverWhenTheFirstPageNeverLoads) {
    hub.on("/api/health", json_answer(R"({"ok":true})"));
    hub.on("/api/version", json_answer(R"({"commit":"unknown"})"));
    store_client_role(hub.base());
    auto options = shell_options();
    options.auto_load_pages = false;
    HeadlessShell shell(options);
    // The net is long enough for the look just after the boot to come before it, even on a loaded machine; the
    // wait for its hand-over then has no limit of its own to race.
    boot(shell, {.hub_probe_deadline = 10min, .hub_probe_pause = 750ms, .safety_net = 5s});
    EXPECT_TRUE(shell.backend().window("splash"));
    const auto before = shell.backend().window("main-0");
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->visible);
    // The hand-over is logged before it is made: its outcome is waited for.
    EXPECT_TRUE(wait_until([&] {
        const auto main = shell.backend().window("main-0");
        return !shell.backend().window("splash") && main && main->visible;
    })) << "the safety net did not hand over";
    EXPECT_TRUE(logs.contains(
        "warning primary window did not signal page-load in time — handing off to main via safety-net timer"));
}

TEST_F(BootFixture, SecondBootReplacesTheManagerAndStopsItsChildren) {
    hub.on("/api/health", json_answer(R"({"ok":true})"));
    hub.on("/api/version", json_answer(R"({"commit":"unknown"})"));
    store_client_role(hub.base());
    HeadlessShell shell(shell_options());
    boot(shell);
    auto* slot = shell.app().try_state<sidecars::SidecarManagerSlot>();
    auto first = sidecars::sidecar_health_snapshot(slot);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 3u);
    std::vector<pid_t> first_services;
    for (std::size_t i : {1u, 2u}) {
        auto record = (*first)[i]->lock();
        ASSERT_TRUE(record->child) << sidecars::kind_name(record->kind) << " did not start";
        first_services.push_back(record->child->pid());
    }

    // The windows of the first boot are still there: the second one's main windows cannot be built.
    auto second = boot_until_dialog(shell);
    EXPECT_TRUE(logs.contains("warning replacing an existing sidecar manager — stopping its children first"));
    // This process's own services are the manager swap's to stop, never the clean-up's of an earlier run.
    for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr("left running by an earlier run")));
    for (const char* kind : {"Tailscaled", "Syncthing"}) {
        EXPECT_TRUE(std::ranges::any_of(logs.lines(), [&](const std::string& line) {
            return line.starts_with(fmt::format("info sidecar {} stopped (", kind));
        })) << kind;
    }
    EXPECT_FALSE((*first)[1]->lock()->child);
    for (pid_t pid : first_services) EXPECT_NE(::kill(pid, 0), 0) << pid;
    ASSERT_TRUE(shell.backend().answer_dialog(false));  // the client's Quit
    second.join();
    EXPECT_EQ(shell.wait_for_end(), Result<int>(1));
}

// ---- what the data folder holds ----------------------------------------------------------------------------

// A client starts no database: a cluster left in its data folder (it was a server once) without the password
// file is none of its business.
TEST_F(BootFixture, ClientWithAClusterButNoDatabasePasswordReachesItsWorkspace) {
    hub.on("/api/health", json_answer(R"({"ok":true})"));
    hub.on("/api/version", json_answer(R"({"commit":"unknown"})"));
    store_client_role(hub.base());
    const auto data = app_data_dir();
    std::filesystem::create_directories(data / "pgdata");
    std::ofstream(data / "pgdata" / "PG_VERSION") << "15\n";
    HeadlessShell shell(shell_options());
    boot_to_workspace(shell);
    EXPECT_THAT(logs.stages(), ElementsAre("services", "database", "api", "workspace", "ready"));
    EXPECT_FALSE(std::filesystem::exists(sidecars::database_password_path(data)));
}

// A FIFO where the record of started services belongs would block a plain read until someone writes to it.
TEST_F(BootFixture, AFifoInPlaceOfTheServiceRecordDoesNotHoldTheBoot) {
    hub.on("/api/health", json_answer(R"({"ok":true})"));
    hub.on("/api/version", json_answer(R"({"commit":"unknown"})"));
    store_client_role(hub.base());
    const auto record = app_data_dir() / sidecars::kServiceGroupsFileName;
    std::filesystem::create_directories(record.parent_path());
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    HeadlessShell shell(shell_options());
    shell.app().manage(fast_timings());
    std::atomic<bool> ended{false};
    std::thread thread([app = shell.app(), &ended] {
        run_boot_thread(app);
        ended = true;
    });
    const bool reached = logs.wait_for("info boot stage → workspace", 5min);
    // Lets a boot that waits on the FIFO go (each read of it waits for a writer), so that the test ends.
    while (!ended) {
        const int fd = ::open(record.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(50ms);
    }
    thread.join();
    EXPECT_TRUE(reached) << "the boot hangs on the FIFO";
    EXPECT_TRUE(logs.contains("warning ignoring " + record.string() + ": it is not a regular file but a FIFO"));
}

// FIFOs in place of the files a server's boot reads and writes, several of them under the sidecar slot's lock:
// the boot reaches its workspace (a new secret and pairing code replace theirs, Syncthing alone is not started and
// says why), and the stop that follows returns.
TEST_F(BootFixture, FifosInPlaceOfTheDataFolderFilesHoldNeitherTheBootNorTheStop) {
    hub.on("/api/health", json_answer(R"({"ok":true,"service":"hub-api","version":"0.3.0"})"));
    hub.on("/api/version", json_answer(R"({"commit":"unknown"})"));
    store_server_role(hub);
    const auto data = app_data_dir();
    const std::vector<std::filesystem::path> fifos = {data / "server-secret", data / "node-pairing.code",
                                                      data / "window-state.json", sidecars::agent_config_path(data),
                                                      data / "syncthing" / "config.xml"};
    for (const auto& fifo : fifos) {
        std::filesystem::create_directories(fifo.parent_path());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    }
    HeadlessShell shell(shell_options());
    shell.app().manage(fast_timings());
    std::atomic<bool> ended{false};
    std::thread thread([app = shell.app(), &ended] {
        run_boot_thread(app);
        ended = true;
    });
    const bool reached = logs.wait_for("info boot stage → workspace", 60s);
    // Lets a boot that waits on a FIFO go (each open of one waits for a writer), so that the test ends.
    while (!ended) {
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(50ms);
    }
    thread.join();
    EXPECT_TRUE(reached) << "the boot hangs on a FIFO";
    for (const auto* secret : {"server-secret", "node-pairing.code"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((data / secret).c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << secret << " is replaced by a file of its own";
        EXPECT_EQ(info.st_mode & 07777, 0600U) << secret;
    }
    auto list = sidecars::sidecar_health_snapshot(shell.app().try_state<sidecars::SidecarManagerSlot>());
    ASSERT_TRUE(list);
    bool syncthing_seen = false;
    for (const auto& sidecar : *list) {
        const auto record = sidecar->lock();
        if (record->kind != sidecars::SidecarKind::Syncthing) continue;
        syncthing_seen = true;
        EXPECT_FALSE(record->child);
        EXPECT_THAT(record->detail, HasSubstr("cannot read " + fifos.back().string() + ": it is not a regular file"));
    }
    EXPECT_TRUE(syncthing_seen);
    // The stop takes the slot the boot held while it read those files, and ends what was started.
    EXPECT_TRUE(sidecars::stop_sidecars(shell.app().try_state<sidecars::SidecarManagerSlot>()));
}

// ---- a quit during the boot ---------------------------------------------------------------------------------

// A stop signal while the boot is under way is the application exiting, not a failed start: one info line, no
// failure for the splash, no dialog, and the services stopped once, by the exit. The boot is caught in each phase
// by a stand-in that waits there until the exit has begun.
TEST_F(BootFixture, AStopSignalDuringTheBootIsNoFailedStart) {
    namespace fs = std::filesystem;
    const auto binaries = app_dir.path() / "resources" / "binaries";
    const auto started = app_dir.path() / "phase-started";
    const auto release = app_dir.path() / "phase-release";
    auto write_script = [](const fs::path& path, const std::string& body) {
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    };
    const std::string wait_here =
        ": >'" + started.string() + "'\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n";
    write_script(binaries / "initdb", wait_here + "mkdir -p \"$2\" && echo 15 >\"$2/PG_VERSION\"\n");
    write_script(binaries / "keelbay-v2-agent",
                 "if [ \"$1\" = register ]; then\n" + wait_here +
                     "printf '{\"hub_url\":\"%s\",\"node_id\":\"n-1\",\"node_token\":\"t-1\"}' \"$3\" "
                     ">\"$KEELBAY_V2_AGENT_CONFIG\"\nexit 0\nfi\nexec sleep 600\n");
    hub.on("/api/health", json_answer(R"({"ok":true})"));
    hub.on("/api/version", json_answer(R"({"commit":"unknown"})"));

    struct Case {
        const char* name;
        const char* role;
        int stops;  // "stopping sidecars" lines: none when the exit came before the services' manager
    };
    const std::vector<Case> cases = {
        {"while an earlier run's leftover is ended", "server", 0},
        {"during initdb", "server", 1},
        {"during the node-agent phase", "client", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(started);
        fs::remove(release);
        std::error_code ignored;
        fs::remove_all(app_data_dir(), ignored);
        ASSERT_TRUE(
            write_role_config(c.role, std::string(c.role) == "server" ? "http://127.0.0.1:8000" : hub.base(), 8000));
        std::optional<pid_t> leftover;
        if (std::string(c.name).starts_with("while")) {
            // A service of a killed run that ignores TERM: its clearing takes the whole grace.
            FILE* out =
                ::popen("setsid sh -c 'trap \"\" TERM; exec sleep 600' </dev/null >/dev/null 2>&1 & echo $!", "r");
            ASSERT_NE(out, nullptr);
            char line[32] = {};
            ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
            ::pclose(out);
            leftover = std::stoi(line);
            wait_until([&] {
                auto facts = sidecars::process_facts(*leftover);
                return facts && facts->program && facts->program->filename() == "sleep";
            });
            sidecars::record_service_group(app_data_dir(), sidecars::SidecarKind::Syncthing, *leftover);
        } else {
            stash_client_pairing_code(pending_pairing_code_slot(), "code-1");
        }
        const auto lines_before = logs.lines().size();

        HeadlessShell shell(shell_options());
        std::vector<nlohmann::json> failures;
        std::mutex failures_mutex;
        shell.app().listen("boot://progress", [&](const std::string&, const nlohmann::json& payload) {
            std::lock_guard lock(failures_mutex);
            if (payload.is_object() && payload.contains("error")) failures.push_back(payload);
        });
        shell.app().manage(fast_timings());
        std::thread thread([app = shell.app()] { run_boot_thread(app); });
        if (leftover) {
            ASSERT_TRUE(logs.wait_for(
                fmt::format("warning ending Syncthing left running by an earlier run (process group {})", *leftover),
                30s));
        } else {
            ASSERT_TRUE(wait_until([&] { return fs::exists(started); })) << "the boot never reached the phase";
        }

        // The exit waits for the phase under way to end (it holds the services' lock), so the signal is sent
        // from a thread of its own, and the phase lets go once the exit has closed the way to further starts.
        std::thread signal([&shell] { shell.backend().stop_signal(); });
        wait_until([&] { return service_starts_closed(shell.app()); });
        std::ofstream(release) << "";
        signal.join();
        EXPECT_EQ(shell.wait_for_end(5min), Result<int>(0));
        thread.join();

        const auto all = logs.lines();
        const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(lines_before), all.end());
        EXPECT_EQ(std::ranges::count(lines, "info bring-up stopped: the application is exiting"), 1);
        EXPECT_EQ(std::ranges::count(lines, "info stopping sidecars"), c.stops);
        for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("bring-up failed")));
        {
            std::lock_guard lock(failures_mutex);
            EXPECT_TRUE(failures.empty()) << failures.front().dump();
        }
        EXPECT_TRUE(shell.backend().dialogs().empty());
        auto list = sidecars::sidecar_health_snapshot(shell.app().try_state<sidecars::SidecarManagerSlot>());
        ASSERT_TRUE(list);
        for (const auto& record : *list) {
            EXPECT_FALSE(record->lock()->child) << sidecars::kind_name(record->lock()->kind) << " left running";
        }
        if (leftover) {
            wait_until([&] {
                auto facts = sidecars::process_facts(*leftover);
                return !facts || facts->zombie;
            });
            auto facts = sidecars::process_facts(*leftover);
            EXPECT_TRUE(!facts || facts->zombie) << "the leftover was not ended";
        }
        (void)take_pending_pairing_code();
    }
}

// ---- the server's phases ------------------------------------------------------------------------------------

// A slot that cannot be taken fails a phase with the slot's own message, outermost; only a phase's own error
// carries the phase's message.
TEST_F(BootFixture, ServerPhasesPutTheSlotMessageOutermost) {
    struct Case {
        std::string name;
        bool with_shell;
        std::function<void(sidecars::SidecarManagerSlot&)> prepare;
        std::string full_text;  // a prefix when it ends in ": "
    };
    const auto install = [this](sidecars::SidecarManagerSlot& slot) {
        // No PostgreSQL in the resource folder: initdb cannot run.
        ASSERT_TRUE(sidecars::install_sidecar_manager(
            &slot, sidecars::SidecarManager{.bin_dir = app_dir.path() / "resources" / "binaries",
                                            .data_dir = home.path() / "data",
                                            .role = Role::Server}));
    };
    const std::vector<Case> cases = {
        {"no slot", false, {}, "sidecar state was not initialised during setup"},
        {"empty slot", true, {}, "no sidecar manager has been installed yet"},
        {"poisoned slot", true, [](auto& slot) { slot.poison_for_testing(); }, "sidecar state lock is poisoned"},
        {"initdb fails", true, install, "could not initialise the embedded PostgreSQL data directory (initdb): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = shell_options();
        options.with_shell = c.with_shell;
        HeadlessShell shell(options);
        auto* slot = shell.app().try_state<sidecars::SidecarManagerSlot>();
        ASSERT_EQ(slot != nullptr, c.with_shell);
        if (c.prepare) c.prepare(*slot);
        const auto brought_up = bring_up_server_services(shell.app());
        ASSERT_FALSE(brought_up);
        if (c.full_text.ends_with(": ")) {
            EXPECT_THAT(brought_up.error().full_text(), ::testing::StartsWith(c.full_text));
        } else {
            EXPECT_EQ(brought_up.error().full_text(), c.full_text);
        }
    }
}

// ---- the main windows ---------------------------------------------------------------------------------------

TEST(MainWindowFrameTest, SizeAndCentringFollowTheArea) {
    struct Case {
        double width, height;
        MainWindowFrame frame;
    };
    const std::vector<Case> cases = {
        {1440, 900, {1392, 852, framework::LogicalPosition{24, 24}}},
        {2560, 1440, {1440, 900, framework::LogicalPosition{560, 270}}},
        {1000, 700, {1000, 680, framework::LogicalPosition{0, 10}}},
        {1024, 680, {1024, 680, framework::LogicalPosition{0, 0}}},
        {800, 500, {800, 500, framework::LogicalPosition{0, 0}}},
    };
    for (const auto& c : cases) {
        const auto frame = first_main_window_frame(framework::LogicalPosition{0, 0}, c.width, c.height);
        EXPECT_EQ(frame.width, c.frame.width) << c.width;
        EXPECT_EQ(frame.height, c.frame.height) << c.height;
        EXPECT_EQ(frame.position, c.frame.position) << c.width << "x" << c.height;
    }
    const auto offset = first_main_window_frame(framework::LogicalPosition{-1440, 200}, 1440, 900);
    EXPECT_EQ(offset.position, (framework::LogicalPosition{-1416, 224}));
    EXPECT_FALSE(first_main_window_frame(std::nullopt, 1440, 900).position);
    // A size that is not a number gives way to the other operand of each comparison.
    // min(max(NaN, min(NaN, 1024)), 1440) = min(max(NaN, 1024), 1440) = 1024.
    const auto nan = first_main_window_frame(std::nullopt, std::nan(""), 900);
    EXPECT_EQ(nan.width, 1024);
}

class MainWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_first_run_mode(FirstRunMode{FirstRunMode::Done{}});
        // A stored role keeps the first-run picker out of the way.
        ASSERT_TRUE(write_role_config("server", "http://127.0.0.1:8000", 8000));
    }

    TempHome home;
    BootLog logs;
};

TEST_F(MainWindowsTest, NoMonitorGivesOneCentredWindowOfTheFallbackArea) {
    HeadlessShell shell({.monitors = {}});
    shell.app().manage(AppState{RoleConfig{Role::Client, "http://hub.test:8000/", 8000, std::nullopt}});
    ASSERT_TRUE(open_main_windows(shell.app()));
    EXPECT_EQ(shell.backend().window_labels(), std::vector<std::string>{"main-0"});
    const auto window = shell.backend().window("main-0");
    EXPECT_EQ(window->spec.inner_size, (framework::LogicalSize{1392, 852}));
    EXPECT_TRUE(window->spec.center);
    EXPECT_FALSE(window->spec.position);
    EXPECT_FALSE(window->spec.visible);
    // The stored URL is used as it is: a trailing "/" doubles before the query.
    EXPECT_EQ(window->spec.url.value, "http://hub.test:8000//?monitor=0");
}

TEST_F(MainWindowsTest, SavedFramesAreRestoredOnlyWhileOnADisplay) {
    ASSERT_TRUE(
        write_window_state({{"main-0", WinGeom{100, 50, 1200, 800}}, {"main-1", WinGeom{5000, 5000, 800, 600}}}));
    HeadlessShell shell({.monitors = {framework::Monitor{"a", {0, 0}, {1920, 1080}, 1.0},
                                      framework::Monitor{"b", {1920, 0}, {1280, 1024}, 1.0}}});
    shell.app().manage(AppState{RoleConfig{Role::Client, "http://hub.test:8000", 8000, std::nullopt}});
    ASSERT_TRUE(open_main_windows(shell.app()));
    const auto first = shell.backend().window("main-0");
    EXPECT_EQ(first->size, (framework::LogicalSize{1200, 800}));
    EXPECT_EQ(first->position, (framework::LogicalPosition{100, 50}));
    const auto second = shell.backend().window("main-1");
    EXPECT_EQ(second->size, (framework::LogicalSize{1280, 1024}));
    EXPECT_EQ(second->position, (framework::LogicalPosition{1920, 0}));
    EXPECT_TRUE(logs.contains("info saved frame for main-1 is off every current display — using default"));
}

// Only a finished load of main-0's page hands over: a page that has begun loading may still stall (the splash
// stays, and the safety net takes over), and the other monitors' windows carry no hook at all.
TEST_F(MainWindowsTest, OnlyAFinishedLoadOfTheFirstWindowsPageHandsOver) {
    HeadlessShell shell({.monitors = {framework::Monitor{"a", {0, 0}, {1920, 1080}, 1.0},
                                      framework::Monitor{"b", {1920, 0}, {1920, 1080}, 1.0}},
                         .auto_load_pages = false});
    shell.app().manage(AppState{RoleConfig{Role::Client, "http://hub.test:8000", 8000, std::nullopt}});
    ASSERT_TRUE(framework::WindowBuilder(shell.app(), "splash", framework::WindowUrl::app("splash.html")).build());
    ASSERT_TRUE(open_main_windows(shell.app()));
    const auto handed_over = [&] {
        return !shell.backend().window("splash") && shell.backend().window("main-0")->visible &&
               shell.backend().window("main-1")->visible;
    };

    ASSERT_TRUE(shell.backend().start_page_load("main-0", "http://hub.test:8000/?monitor=0"));
    ASSERT_TRUE(shell.backend().load_page("main-1", "http://hub.test:8000/?monitor=1"));
    shell.backend().sync();
    EXPECT_TRUE(shell.backend().window("splash"));
    EXPECT_FALSE(shell.backend().window("main-0")->visible);
    EXPECT_FALSE(shell.backend().window("main-1")->visible);
    EXPECT_TRUE(logs.stages().empty());

    ASSERT_TRUE(shell.backend().load_page("main-0", "http://hub.test:8000/?monitor=0"));
    EXPECT_TRUE(handed_over());
    EXPECT_THAT(logs.stages(), ElementsAre("ready"));
}

TEST_F(MainWindowsTest, HandOffIsSafeWithoutSplashOrWindowsAndRepeats) {
    HeadlessShell shell;
    hand_off_splash_to_main(shell.app());
    hand_off_splash_to_main(shell.app());
    EXPECT_THAT(logs.stages(), ElementsAre("ready", "ready"));
}

// ---- the API port proven ours ---------------------------------------------------------------------------------

const framework::ListenerOwner kNobodyOwner{.uid = 65534, .user = "nobody", .pid = 4242, .program = "/usr/bin/python3"};

// The API port passes readiness as hub-api's and goes to someone else before the build check, or after it and before
// the main windows: the boot fails there, naming the port and its holder, and no main window loads from the port.
// Before the build check, not even its request reaches the port.
TEST_F(BootFixture, AServerWhoseApiPortGoesToAnotherBeforeItIsTrustedFailsTheBoot) {
    struct Case {
        const char* name;
        int checks_as_ours;  // the readiness wait proves twice; each later trust proves once more
        bool build_check_asked;
    };
    const std::vector<Case> cases = {
        {"before the build check", 2, false},
        {"before the main windows", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server_hub;
        server_hub.on("/api/health", json_answer(R"({"ok":true,"service":"hub-api","version":"0.3.0"})"));
        server_hub.on("/api/version", json_answer(R"({"commit":"unknown"})"));
        store_server_role(server_hub);
        const auto port = static_cast<std::uint16_t>(server_hub.port());
        ports->hand_over_after(port, c.checks_as_ours, kNobodyOwner);
        HeadlessShell shell(shell_options());
        auto thread = boot_until_dialog(shell);
        const auto dialogs = shell.backend().dialogs();
        if (dialogs.empty()) {
            ADD_FAILURE() << "the boot did not fail";
            thread.join();
            continue;
        }
        EXPECT_THAT(dialogs[0].dialog.message,
                    HasSubstr(fmt::format("port {} is held by user nobody (uid 65534), pid 4242 (/usr/bin/python3) — "
                                          "not the hub-api this application started",
                                          port)));
        for (const auto& label : shell.backend().window_labels()) EXPECT_FALSE(label.starts_with("main-")) << label;
        const auto targets = server_hub.targets();
        EXPECT_EQ(std::find(targets.begin(), targets.end(), "/api/version") != targets.end(), c.build_check_asked);
        EXPECT_FALSE(logs.contains("info boot stage → workspace") && !c.build_check_asked);
        set_first_run_mode(FirstRunMode{FirstRunMode::Done{}});
        (void)shell.backend().answer_dialog(true);
        thread.join();
        EXPECT_EQ(shell.wait_for_end(), Result<int>(1));
    }
}

#ifdef OSTREL_STANDIN_PATH
// Root of the system itself (not of a user namespace, where other accounts have no ids) can run processes as
// another account.
bool can_act_as_another_account() {
    std::ifstream map("/proc/self/uid_map");
    std::string text((std::istreambuf_iterator<char>(map)), std::istreambuf_iterator<char>());
    return ::geteuid() == 0 && text.find("4294967295") != std::string::npos;
}

// Another account listens on the API port first and answers 200 to every path. hub-api cannot listen then; the
// boot fails at once, naming the port and that account: nothing counts it ready, no build check or main window
// asks it anything, and no request at all reaches it. Once it is gone, the same boot on our own hub-api reaches
// the workspace, whose window loads from our hub-api.
TEST_F(BootFixture, AnApiPortHeldByAnotherAccountFailsTheBootAndOurOwnHubApiPasses) {
    if (!can_act_as_another_account()) GTEST_SKIP() << "needs root to run the listener as another account";
    const auto port = static_cast<std::uint16_t>(test::unused_loopback_port());
    const auto base = fmt::format("http://127.0.0.1:{}", port);
    const auto binaries = app_dir.path() / "resources" / "binaries";
    std::filesystem::create_symlink(OSTREL_STANDIN_PATH, binaries / "hub-api");
    const auto path = role_config_path();
    ASSERT_TRUE(path);
    std::filesystem::create_directories(path->parent_path());
    std::ofstream(*path) << format_role_config(
        RoleConfig{Role::Server, base, port, "postgresql://hub@127.0.0.1:1/keelbay_v2"});
    ::chmod(path->c_str(), 0600);
    test::ScopedEnv hub_api_mode("OSTREL_STANDIN_MODE_HUB_API", fmt::format("http:{}", port));

    // The stranger: the same answering program, as nobody, recording every request it gets.
    test::TempDir shared("ostrel-squatter", test::TempDir::Access::OthersMayEnter);
    const auto request_log = shared.path() / "requests";
    std::ofstream(request_log).close();
    ::chmod(request_log.c_str(), 0666);
    const std::string mode = fmt::format("OSTREL_STANDIN_MODE=http:{}", port);
    const std::string log_setting = "OSTREL_STANDIN_REQUEST_LOG=" + request_log.string();
    char* const squatter_env[] = {const_cast<char*>(mode.c_str()), const_cast<char*>(log_setting.c_str()), nullptr};
    // The program is opened before the account changes: nobody may have no way through the folders above the
    // clone.
    const int program = ::open(OSTREL_STANDIN_PATH, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(program, 0) << OSTREL_STANDIN_PATH;
    char squatter_name[] = "squatter";
    char* const squatter_argv[] = {squatter_name, nullptr};
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        ::fexecve(program, squatter_argv, squatter_env);
        ::_exit(127);
    }
    ::close(program);
    const framework::linux_proc::ProcPortOwners platform;
    auto listening = [&] {
        auto listeners = platform.loopback_listeners(port);
        return listeners && !listeners->empty();
    };
    for (int i = 0; i < 4800 && !listening(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(listening()) << "the stranger never listened";

    auto options = shell_options();
    options.port_owners = std::make_shared<framework::linux_proc::ProcPortOwners>();
    {
        HeadlessShell shell(options);
        auto thread = boot_until_dialog(shell);
        const auto dialogs = shell.backend().dialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_THAT(dialogs[0].dialog.message,
                    HasSubstr(fmt::format("port {} is held by user nobody (uid 65534)", port)));
        EXPECT_FALSE(logs.contains("info boot-gating sidecar HubApi ready"));
        EXPECT_FALSE(logs.contains("info boot stage → api"));
        for (const auto& label : shell.backend().window_labels()) {
            const auto window = shell.backend().window(label);
            ASSERT_TRUE(window);
            EXPECT_FALSE(window->url.starts_with(base)) << label << " loads " << window->url;
        }
        (void)shell.backend().answer_dialog(true);
        thread.join();
        EXPECT_EQ(shell.wait_for_end(), Result<int>(1));
    }
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    std::ifstream requests(request_log);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(requests)), std::istreambuf_iterator<char>()), "")
        << "a request reached the stranger";

    set_first_run_mode(FirstRunMode{FirstRunMode::Done{}});
    HeadlessShell shell(options);
    boot_to_workspace(shell);
    EXPECT_TRUE(logs.contains("info boot-gating sidecar HubApi ready"));
    const auto first = shell.backend().window("main-0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->url, base + "/?monitor=0");
}
#endif

}  // namespace
}  // namespace ostrel
