#pragma once
// The boot: turns a stored role into a working workspace. It shows the splash, starts the local services that the
// role needs behind their readiness gates, makes sure the hub answers and runs this build, and opens the main
// windows. It runs on a thread of its own so that it can block on child processes, sleeps and network waits
// without stalling the event loop; every window it needs is built by the framework on the main thread.

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "framework/app.h"

namespace ostrel {

// The two endings of the startup-failed dialog: whether a sidecar manager had been installed when the boot failed.
inline constexpr std::string_view kServicesShutDownText =
    "The services Ostrel had started (its database and API) have been shut down.";
inline constexpr std::string_view kNothingStartedText = "Nothing had been started yet, so nothing was left running.";
inline constexpr std::string_view kStartupFailedTitle = "Ostrel — startup failed";
// A client's startup-failed dialog has two buttons: the way out to the first-run window, and the plain end.
inline constexpr std::string_view kChooseAnotherHubLabel = "Choose Another Hub";
inline constexpr std::string_view kQuitLabel = "Quit";

// The message of the startup-failed dialog for a bring-up error's full text.
std::string startup_failed_message(const std::string& full_text, bool manager_was_installed);

// The waits of the boot. Production uses the defaults; tests shrink the safety net.
struct BootTimings {
    std::chrono::milliseconds hub_probe_deadline = std::chrono::seconds(20);
    std::chrono::milliseconds hub_probe_pause = std::chrono::milliseconds(750);
    std::chrono::milliseconds safety_net = std::chrono::seconds(12);
    // What the wait for the hub reads the time from: a test that counts attempts within the deadline gives its own
    // clock, so that the count does not depend on how long each attempt took.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The boot's waits, from the managed state when a BootTimings is registered there, else the defaults.
BootTimings boot_timings(const framework::AppHandle& app);

// The body of the boot thread: runs boot_bring_up; on failure logs it, sends the failure form to the splash,
// stops the services, shows the startup-failed dialog and waits for it, then exits the application with code 1.
// When a client's hub never answered, the dialog also offers to choose another hub: the role is removed and the
// first-run picker opens instead of the exit.
void run_boot_thread(framework::AppHandle app);

// Whether the last boot failed and the user has not left that failure for the first-run window: any exit then
// ends with code 1, however it was asked for.
bool start_failed(const framework::AppHandle& app);

// The bring-up itself. Success: the main windows were requested, or the boot stopped at the version-mismatch
// window. The error's messages are the fatal texts, outermost first.
Result<void> boot_bring_up(const framework::AppHandle& app);

// The server's phases up to the readiness wait: initdb, the start of PostgreSQL and hub-api, the wait for them.
Result<void> bring_up_server_services(const framework::AppHandle& app);

// How a boot thread is started, by the setup hook and after the first-run choice. The application starts a new
// detached thread running run_boot_thread; a BootLauncher in the managed state replaces that (the shell's tests
// use one so that their shell starts no real services).
struct BootLauncher {
    std::function<void(const framework::AppHandle&)> launch;
};
void start_boot_thread(const framework::AppHandle& app);

// Waits, at most `bound`, until no boot thread started by start_boot_thread is running, and says whether none is.
// The process must not tear down its libraries and statics under a boot thread that a quit during the boot left
// running (it may still be in a probe or a wait): the entry waits for it after the event loop has ended.
bool wait_for_boot_threads(std::chrono::milliseconds bound);

// Starts the boot thread, which brings up the local services and the main windows for a stored role (the setup
// hook for a stored role, the first-run window after the user's choice).
void start_boot(const framework::AppHandle& app);

}  // namespace ostrel
