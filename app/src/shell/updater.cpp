/*
 * Runs the application's update checks and installs on top of the framework's update client. Every
 * check or install builds its own client, and both the build and the feed calls go through the
 * runtime's blocking pool, so the coroutines here only await them. check_feed turns the feed's
 * answer into an UpdateCheck that the periodic task, the tray and the web UI read;
 * install_update_flow checks again, installs, saves window frames, stops the sidecars and
 * restarts. The only shared state is the install flag in application state, which InstallClaim
 * holds for the length of one install flow. Dialog answers arrive through callbacks and are handed
 * back either by a posted resume or by a detached waiting thread.
 */
#include "shell/updater.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "shell/window_frames.h"
#include "sidecars/shutdown.h"

namespace ostrel {
namespace {

// Channel for update-specific messages; the tray and first-run paths log under shell_logger's
// broader channel instead.
auto logger() {
    return log::get("keel_bay_v2::updater");
}

auto shell_logger() {
    return log::get("keel_bay_v2");
}

// The check itself blocks on the network: it runs on the blocking pool, with a client built for it alone.
using CheckOutcome = Result<std::optional<framework::UpdateOffer>>;

// Runs the client's construction on the blocking pool as well; the Result carries the build error
// that check_feed and install_update_flow return as their only hard failure.
asio::awaitable<Result<std::unique_ptr<framework::UpdateClient>>> build_client(framework::AppHandle app) {
    auto build = [app] { return app.update_client(); };
    co_return co_await app.runtime().run_blocking(std::move(build));
}

// The lambda holds client by reference, so the caller must keep its unique_ptr alive in its own
// frame until this await ends; both callers do, and install_update_flow keeps it across
// run_install too.
asio::awaitable<CheckOutcome> run_check(framework::AppHandle app, framework::UpdateClient& client) {
    auto check = [&client] { return client.check(); };
    co_return co_await app.runtime().run_blocking(std::move(check));
}

asio::awaitable<Result<void>> run_install(framework::AppHandle app, framework::UpdateClient& client,
                                          const framework::UpdateOffer& offer) {
    // Both client and offer are captured by reference; install_update_flow keeps both in its frame
    // until the blocking job has finished.
    auto install = [&client, &offer] { return client.download_and_install(offer); };
    co_return co_await app.runtime().run_blocking(std::move(install));
}

// The errors of the update flow are single plain texts that carry the client's own text whole.
std::unexpected<ChainedError> flow_error(std::string text) {
    return fail(ChainedError(std::move(text)));
}

// Shared by the prompted and first-run installs so both show the same wording around the error
// text.
framework::MessageDialog update_failed_dialog(const std::string& error_text) {
    return framework::MessageDialog{
        .title = "Update failed",
        .message = fmt::format(
            "Ostrel could not install the update.\n\n{}\n\nThe running version is unchanged — nothing was lost.",
            error_text),
        .kind = framework::MessageDialog::Kind::Error};
}

// Requires status.version to be set, which show_update_available_prompt checks before calling.
// Notes that trim to nothing, such as "  \n", select the shorter message, so no empty paragraph
// appears between the offer and the restart note.
std::string prompt_message(const UpdateStatus& status) {
    const std::string notes = status.notes ? std::string(trim_unicode_white_space(*status.notes)) : std::string();
    if (!notes.empty()) {
        return fmt::format(
            "Ostrel {} is available (you have {}).\n\n{}\n\nUpdating restarts Ostrel. Your work is "
            "saved on the hub and reopens automatically.",
            *status.version, status.current, notes);
    }
    return fmt::format(
        "Ostrel {} is available (you have {}).\n\nUpdating restarts Ostrel. Your work is saved on the "
        "hub and reopens automatically.",
        *status.version, status.current);
}

// One install at a time per application: a second one (two clicks, the prompt and the web UI) would download and
// swap the folder again while the first is relaunching.
struct UpdateInstallUnderWay {
    std::atomic<bool> claimed{false};
};

// Scoped holder of the install flag: construction tries to take it, and destruction gives it back
// only if this instance took it, so every early co_return of install_update_flow releases the
// claim when the coroutine frame is destroyed.
class InstallClaim {
public:
    explicit InstallClaim(const framework::AppHandle& app) {
        app.state().emplace<UpdateInstallUnderWay>();
        under_way_ = app.try_state<UpdateInstallUnderWay>();
        // exchange sets the flag and reports its old value in one atomic step, so of two flows
        // starting together only one sees false; the other clears its pointer, so its destructor
        // leaves the winner's flag set.
        if (under_way_->claimed.exchange(true)) under_way_ = nullptr;
    }
    InstallClaim(const InstallClaim&) = delete;
    InstallClaim& operator=(const InstallClaim&) = delete;
    ~InstallClaim() {
        if (under_way_ != nullptr) under_way_->claimed.store(false);
    }
    [[nodiscard]] bool held() const { return under_way_ != nullptr; }

private:
    UpdateInstallUnderWay* under_way_ = nullptr;
};

}  // namespace

// Example: available true, current "1.2.0", version "1.3.0" and no notes give
// {"available":true,"current":"1.2.0","version":"1.3.0","notes":null}; the strings go through
// nlohmann::json, so quotes and control characters come out escaped.
framework::JsonText update_status_json_text(const UpdateStatus& status) {
    auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text).dump() : std::string("null");
    };
    return framework::JsonText(fmt::format(R"({{"available":{},"current":{},"version":{},"notes":{}}})",
                                           status.available ? "true" : "false", nlohmann::json(status.current).dump(),
                                           optional_text(status.version), optional_text(status.notes)));
}

// Starts from a no-update status for the configured version and fills in version and notes only
// when the feed offers something. A client that cannot be built is the one hard error; a failed
// check keeps the no-update status and records the text in failure, which callers use to tell an
// offline user from an up-to-date one.
asio::awaitable<Result<UpdateCheck>> check_feed(framework::AppHandle app) {
    UpdateCheck check{.status = {.available = false, .current = app.config().version}};
    auto client = co_await build_client(app);
    if (!client) co_return flow_error(client.error().full_text());
    auto offer = co_await run_check(app, **client);
    if (!offer) {
        check.failure = offer.error().full_text();
        logger()->warn("update check failed (treated as no-update): {}", *check.failure);
        co_return check;
    }
    // The check succeeded but the feed offered nothing: no failure text, and the status stays as
    // built.
    if (!*offer) co_return check;
    logger()->info("update available: {} -> {}", check.status.current, (*offer)->version);
    check.status.available = true;
    check.status.version = (*offer)->version;
    check.status.notes = (*offer)->notes;
    co_return check;
}

// Drops the failure text, so for this caller a failed check and an empty offer look the same.
asio::awaitable<Result<UpdateStatus>> check_for_update(framework::AppHandle app) {
    auto check = co_await check_feed(std::move(app));
    if (!check) co_return std::unexpected(std::move(check.error()));
    co_return std::move(check->status);
}

// Turns the callback-style dialog into an awaitable through async_initiate: the coroutine suspends
// without blocking a runtime thread and resumes with the button's boolean.
asio::awaitable<bool> dialog_answer(framework::AppHandle app, framework::MessageDialog dialog) {
    auto initiate = [app](auto handler, const framework::MessageDialog& shown) {
        // The answer comes on the main thread; the waiting task resumes on its own executor.
        using Handler = decltype(handler);
        // The completion handler can only be moved; holding it behind a shared pointer lets the
        // dialog callback capture it by copy, and the callback moves it out once to resume the
        // coroutine.
        auto waiting = std::make_shared<Handler>(std::move(handler));
        app.show_message_dialog(shown, [waiting](bool accepted) {
            auto resume = std::move(*waiting);
            auto executor = asio::get_associated_executor(resume);
            asio::post(executor, [resume = std::move(resume), accepted]() mutable { std::move(resume)(accepted); });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate, asio::use_awaitable,
                                                                                        std::move(dialog));
}

// The steps run in a fixed order. The claim comes first, so a second caller fails before touching
// the feed. A fresh client and a fresh check mean that what gets installed is what the feed offers
// now. Window frames are saved and sidecars stopped only after the install succeeded and before
// the restart. Every error return releases the claim through its destructor.
asio::awaitable<Result<void>> install_update_flow(framework::AppHandle app) {
    const InstallClaim claim(app);
    if (!claim.held()) co_return flow_error(std::string(kInstallUnderWay));
    auto client = co_await build_client(app);
    if (!client) co_return flow_error(client.error().full_text());
    auto offer = co_await run_check(app, **client);
    if (!offer) co_return flow_error(fmt::format("could not reach the update feed: {}", offer.error().full_text()));
    if (!*offer) co_return flow_error("no update available");
    const auto& version = (*offer)->version;
    logger()->info("installing update {}", version);
    if (auto installed = co_await run_install(app, **client, **offer); !installed) {
        co_return flow_error(fmt::format("update {} failed to install: {}", version, installed.error().full_text()));
    }
    logger()->info("update {} installed — stopping sidecars before restart", version);
    save_window_state(app);
    (void)stop_sidecars(app);
    app.restart();
    // Only a backend that cannot replace the process (or a refused exit) comes back here.
    co_return flow_error(fmt::format("update {} installed but the application could not restart", version));
}

// The sleep helper looks up UpdateCheckClock on every call, so a registered test clock replaces
// each wait, the first one included.
asio::awaitable<void> periodic_update_check(framework::AppHandle app) {
    auto sleep = [app](std::chrono::steady_clock::duration duration) -> asio::awaitable<void> {
        if (const auto* clock = app.try_state<UpdateCheckClock>(); clock != nullptr && clock->sleep) {
            co_await clock->sleep(duration);
        } else {
            co_await app.runtime().sleep(duration);
        }
    };
    co_await sleep(kFirstUpdateCheckDelay);
    // Errors never end the loop, and showing the prompt returns at once, so a prompt left open
    // does not hold back the next wait.
    for (;;) {
        auto status = co_await check_for_update(app);
        if (!status) {
            logger()->warn("update check errored: {}", status.error().plain_text());
        } else if (status->available) {
            show_update_available_prompt(app, *status);
        } else {
            logger()->debug("no update available");
        }
        co_await sleep(kUpdateCheckInterval);
    }
}

// The notification goes out first, then the dialog. Its callback fulfils the promise, and a
// detached thread waits on the future, so neither this function nor its caller's thread blocks on
// the user.
void show_update_available_prompt(const framework::AppHandle& app, const UpdateStatus& status) {
    if (!status.version) return;
    (void)app.notify(framework::Notification{
        .title = "Ostrel update available",
        .body = fmt::format("Version {} is ready to install. Open Ostrel to update.", *status.version)});
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    app.show_message_dialog(framework::MessageDialog{.title = "Update Ostrel",
                                                     .message = prompt_message(status),
                                                     .kind = framework::MessageDialog::Kind::Info,
                                                     .ok_label = "Update now",
                                                     .cancel_label = "Later"},
                            [answer](bool accepted) { answer->set_value(accepted); });
    // If the thread cannot be started, the error is logged and the answer, whenever it comes, is
    // not acted on.
    try {
        std::thread(await_update_prompt_answer, app, std::move(future)).detach();
    } catch (const std::system_error& error) {
        logger()->error("cannot wait for the update prompt's answer: {}", error.what());
    }
}

void await_update_prompt_answer(const framework::AppHandle& app, std::future<bool> answer) {
    bool accepted = false;
    try {
        accepted = answer.get();
    } catch (const std::future_error&) {
        accepted = false;  // the dialog went away unanswered
    }
    on_update_prompt_answer(app, accepted);
}

void on_update_prompt_answer(const framework::AppHandle& app, bool accepted) {
    if (!accepted) {
        logger()->info("user deferred the update");
        return;
    }
    // A yes starts the install as a new task on the runtime instead of running it on the waiting
    // thread.
    app.runtime().spawn(prompted_update_install(app));
}

asio::awaitable<void> prompted_update_install(framework::AppHandle app) {
    // install_update_flow comes back only with an error, if it comes back at all, so the usual end
    // here is the logged error and the dialog, awaited until the user closes it.
    auto installed = co_await install_update_flow(app);
    if (installed) co_return;
    const auto& text = installed.error().plain_text();
    logger()->error("update failed: {}", text);
    auto dialog = update_failed_dialog(text);
    co_await dialog_answer(app, std::move(dialog));
}

// The order matters: an offer prompts, a recorded failure shows the error dialog, and only a clean
// empty answer says the version is the latest, since a failed check also leaves available false.
asio::awaitable<void> tray_update_check(framework::AppHandle app) {
    auto check = co_await check_feed(app);
    if (!check) {
        shell_logger()->warn("tray update check failed: {}", check.error().plain_text());
        co_return;
    }
    if (check->status.available) {
        show_update_available_prompt(app, check->status);
        co_return;
    }
    // g++ 12 destroys a temporary inside a co_await expression twice: each dialog is named first.
    if (check->failure) {
        framework::MessageDialog failed{
            .title = "Update check failed",
            .message = fmt::format("Ostrel could not check for an update.\n\n{}", *check->failure),
            .kind = framework::MessageDialog::Kind::Error};
        co_await dialog_answer(app, std::move(failed));
        co_return;
    }
    framework::MessageDialog latest{.title = "No update available",
                                    .message = fmt::format("Ostrel {} is the latest version.", check->status.current),
                                    .kind = framework::MessageDialog::Kind::Info};
    co_await dialog_answer(app, std::move(latest));
}

// Same failure handling as prompted_update_install, but logged on the shell channel.
asio::awaitable<void> first_run_update_install(framework::AppHandle app) {
    auto installed = co_await install_update_flow(app);
    if (installed) co_return;
    // The page already said the update is downloading; only this dialog can tell the user it did not happen.
    const auto& text = installed.error().plain_text();
    shell_logger()->error("first-run update install failed: {}", text);
    auto dialog = update_failed_dialog(text);
    co_await dialog_answer(app, std::move(dialog));
}

}  // namespace ostrel
