#pragma once
// What the application does around the framework's update client: the check that answers an UpdateStatus, the
// install that saves the window state, stops the services and restarts, the periodic check with its prompt, the
// tray's manual check and the install started from the first-run window.
//
// Nothing here keeps state between calls but whether an install is under way: every check and every install builds
// a fresh update client from the compiled-in configuration and asks the feed again. Checks and installs run as
// tasks on the shared runtime, never on the main thread.

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "framework/app.h"
#include "framework/json_text.h"

namespace ostrel {

// The result of a check.
struct UpdateStatus {
    bool available = false;
    std::string current;                 // the running version, as app_version answers it
    std::optional<std::string> version;  // the offered version
    std::optional<std::string> notes;    // the offered version's release notes, as the feed gives them

    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// {"available":…,"current":…,"version":…|null,"notes":…|null}, keys in that order.
framework::JsonText update_status_json_text(const UpdateStatus& status);

// The first check comes this long after the periodic task starts; the next ones this long after the end of the
// previous check.
inline constexpr std::chrono::seconds kFirstUpdateCheckDelay{90};
inline constexpr std::chrono::seconds kUpdateCheckInterval{21'600};

// Checks the feed. A check that fails (feed unreachable, a bad answer) is logged as a warning and answers "no
// update"; the only error is an update client that cannot be built, whose text it returns.
asio::awaitable<Result<UpdateStatus>> check_for_update(framework::AppHandle app);

// A check as check_for_update makes it, also saying why it failed when it did (the status then says no update):
// the web UI answers only the status, but the tray and the first-run window must not tell a user who is offline
// that the running version is the latest one.
struct UpdateCheck {
    UpdateStatus status;
    std::optional<std::string> failure;  // the update client's error text
};
asio::awaitable<Result<UpdateCheck>> check_feed(framework::AppHandle app);

// Shows a message dialog and resumes when the user has answered (true: the OK button), without holding a thread
// of the shared runtime meanwhile: dialogs left open must not starve the supervision loop or other commands.
asio::awaitable<bool> dialog_answer(framework::AppHandle app, framework::MessageDialog dialog);

// What a second install answers, at once, while one is under way in the same application.
inline constexpr std::string_view kInstallUnderWay = "an update is already being installed";

// Checks again, downloads, verifies and installs whatever the feed offers now, saves the window state, stops the
// services and restarts into the new version. Returns only with an error text (one plain message); the running
// application is then unchanged. Only one runs at a time: another started meanwhile fails at once with
// kInstallUnderWay, asking nothing of the feed.
asio::awaitable<Result<void>> install_update_flow(framework::AppHandle app);

// How the periodic check waits. The application's runtime timer unless a test registers its own clock as
// managed state before the setup hook runs.
struct UpdateCheckClock {
    std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

// Checks 90 s after it starts and then 6 h after the end of each check, prompting when an update is offered.
// Never ends on its own.
asio::awaitable<void> periodic_update_check(framework::AppHandle app);

// Posts the "update available" notification and the two-button prompt and returns at once; the answer is taken
// on a short-lived thread of its own (await_update_prompt_answer). A status without a version does nothing.
void show_update_available_prompt(const framework::AppHandle& app, const UpdateStatus& status);

// Waits on a thread of its own for the prompt's answer (true: "Update now") and acts on it.
void await_update_prompt_answer(const framework::AppHandle& app, std::future<bool> answer);

// "Update now" spawns the prompted install; "Later" (or any other dismissal) logs "user deferred the update".
void on_update_prompt_answer(const framework::AppHandle& app, bool accepted);

// Installs; on failure logs "update failed: …" and shows the "Update failed" dialog until the user closes it.
asio::awaitable<void> prompted_update_install(framework::AppHandle app);

// The tray's "Check for Update": prompts when an update is offered, says the check failed (with the client's text)
// when the feed could not be asked, otherwise says the running version is the latest one.
asio::awaitable<void> tray_update_check(framework::AppHandle app);

// The install started from the first-run window; a failure is logged and shown in the "Update failed" dialog (the
// window had its answer when the install began).
asio::awaitable<void> first_run_update_install(framework::AppHandle app);

}  // namespace ostrel
