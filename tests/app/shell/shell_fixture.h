#pragma once
// Test support for the shell: the real shell wiring on the headless backend, run on a thread of its own, with a
// temporary HOME (so role.json and window-state.json live in a throwaway folder) and captured log lines.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace ostrel::testing {

// Collects the lines of the shell's log targets as "LEVEL text".
class LogCapture : public test::LogCapture {
public:
    LogCapture()
        : test::LogCapture({"keel_bay_v2", "keel_bay_v2::firstrun", "keel_bay_v2::splash", "keel_bay_v2::window_state",
                            "keel_bay_v2::updater"}) {}
};

// A fresh HOME for the test, removed afterwards; the smoke-exit variable is unset meanwhile.
class TempHome : public test::TempHome {
public:
    TempHome();

private:
    test::ScopedEnv no_smoke_exit_;
};

// The shell's tests that need the first-run picker out of the way: first run is over and a server role is stored,
// with a fresh HOME and the log captured.
class ShellWithServerRoleTest : public ::testing::Test {
protected:
    void SetUp() override;
    TempHome home;
    LogCapture logs;
};

struct ShellOptions {
    std::vector<framework::Monitor> monitors = {
        framework::Monitor{"Built-in", {0, 0}, {1920, 1080}, 1.0},
    };
    // false: the application gets no shell at all (no setup hook, no handlers): "before the setup hook ran".
    bool with_shell = true;
    // Runs on the backend before the loop starts (e.g. to script a failure).
    std::function<void(framework::headless::HeadlessBackend&)> before_run;
    // The update client the application is built with; none: checks fail with "this application has no update
    // client".
    framework::UpdateClientFacility update_client;
    // Runs on the built application before the loop starts (e.g. to register managed state the setup hook finds).
    std::function<void(const framework::AppHandle&)> before_setup;
    // false: page loads are not fired by themselves (a page that never finishes loading).
    bool auto_load_pages = true;
    // false: the desktop shows no tray icon (no tray host), as GNOME's default.
    bool tray_host = true;
    // false: a boot the shell starts is only counted (boot_launches), so the shell's own tests start no services.
    bool real_boot = false;
    // The mDNS facility; none: every start of a responder or a browse fails.
    std::shared_ptr<framework::Mdns> mdns;
    // Who holds local ports; none: every question fails, as in an application built without the facility.
    std::shared_ptr<const framework::PortOwners> port_owners;
    // The executable whose folder the resource folder is found from; none: the test program's own.
    std::optional<std::filesystem::path> executable;
    // Sees every run event on the loop's thread before the shell handles it (e.g. to check what had happened by
    // the time the exit was requested).
    std::function<void(const framework::AppHandle&, const framework::RunEvent&)> watch_run_events;
    // Makes the channel through which later launches reach the application; none: no channel.
    std::function<std::unique_ptr<framework::InstanceChannel>()> instance_channel;
};

// The shell running on the headless backend. The constructor returns once the setup hook has run (or the loop
// has ended); the destructor ends the application if it still runs.
class HeadlessShell {
public:
    explicit HeadlessShell(ShellOptions options = {});
    ~HeadlessShell();
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    framework::headless::HeadlessBackend& backend() { return *backend_; }
    framework::AppHandle app() { return *handle_; }

    // Waits for the loop to end and returns run()'s result; an error when it did not end in time.
    Result<int> wait_for_end(std::chrono::milliseconds timeout = std::chrono::minutes(2));
    [[nodiscard]] bool ended();
    // How many boots the shell started (only counted when the options ask for no real boot).
    [[nodiscard]] int boot_launches() const { return *boot_launches_; }

private:
    std::shared_ptr<std::atomic<int>> boot_launches_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<framework::Runtime> runtime_;
    framework::headless::HeadlessBackend* backend_ = nullptr;
    std::optional<framework::App> app_;
    std::optional<framework::AppHandle> handle_;
    std::promise<void> ready_;
    std::future<Result<int>> result_;
    std::optional<Result<int>> ended_with_;
    std::thread loop_;
};

}  // namespace ostrel::testing
