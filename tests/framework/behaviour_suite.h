#pragma once
// The behavioural suite of the framework, run against any backend through a BackendDriver. A backend's test
// binary links behaviour_suite.cpp and instantiates it:
//   INSTANTIATE_TEST_SUITE_P(Gtk, FrameworkBehaviour, ::testing::Values(BackendUnderTest{"gtk", make_driver}),
//                            [](const auto& test) { return test.param.name; });

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_driver.h"
#include "framework/app.h"

namespace ostrel::framework::testing {

// Permission data of the demo application that the suite runs: the event manifest, a "demo" plugin manifest,
// and one capability that lets the application's own pages in "main-*" and "splash" windows listen.
PermissionData demo_permission_data();

class FrameworkBehaviour : public ::testing::TestWithParam<BackendUnderTest> {
protected:
    // Set before start().
    CommandHandler invoke_handler;
    std::vector<Plugin> plugins;
    WindowEventHandler window_handler;
    RunEventHandler run_handler;
    SetupHook setup_hook;

    void SetUp() override;
    void TearDown() override;

    // Builds the application and runs its loop on a thread of its own; returns once the setup hook has run.
    void start();
    // Waits for the loop to end and returns what run() returned.
    Result<int> wait_for_exit();

    // Builds a window whose page is the application's own "index.html", or a remote page, and waits for it.
    Window open_local(const std::string& label);
    Window open_remote(const std::string& label, const std::string& path = "/page");

    // Run events seen so far, written as "ready", "exit-requested:CODE" / "exit-requested:none", "exit",
    // "window:LABEL:close-requested" / "window:LABEL:destroyed".
    std::vector<std::string> run_log();

    BackendDriver& driver() { return *driver_; }
    AppHandle& app() { return *handle_; }

private:
    std::unique_ptr<BackendDriver> driver_;
    std::optional<App> app_;
    std::optional<AppHandle> handle_;
    std::thread loop_;
    std::promise<Result<int>> result_;
    std::future<Result<int>> result_future_;
    std::optional<Result<int>> finished_;
    std::atomic<bool> tearing_down_{false};
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

}  // namespace ostrel::framework::testing
