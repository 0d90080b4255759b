#include "boot/bring_up.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "boot/api_port_proof.h"
#include "boot/hub_checks.h"
#include "boot/splash_progress.h"
#include "records/role_store.h"
#include "shell/end_process.h"
#include "shell/first_run_window.h"
#include "shell/main_windows.h"
#include "sidecars/database.h"
#include "sidecars/health.h"
#include "sidecars/launch.h"
#include "sidecars/leftovers.h"
#include "sidecars/manager.h"
#include "sidecars/pairing.h"
#include "sidecars/readiness.h"
#include "sidecars/shutdown.h"
#include "sidecars/start_gate.h"
#include "sidecars/supervision.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSplashLabel = "splash";
// The start of a client's failure when its hub never answered healthy.
constexpr std::string_view kHubUnreachable = "could not reach the Ostrel server at";
constexpr double kSplashWidth = 460;
constexpr double kSplashHeight = 340;
constexpr double kMismatchWidth = 600;
constexpr double kMismatchHeight = 460;
constexpr double kCredentialsWidth = 560;
constexpr double kCredentialsHeight = 460;

auto logger() {
    return log::get("keel_bay_v2::boot");
}

void open_splash_window(const framework::AppHandle& app) {
    auto built = framework::WindowBuilder(app, std::string(kSplashLabel), framework::WindowUrl::app("splash.html"))
                     .title("Ostrel")
                     .inner_size(kSplashWidth, kSplashHeight)
                     .resizable(false)
                     .minimizable(false)
                     .maximizable(false)
                     .decorations(false)
                     .always_on_top(true)
                     .focused(true)
                     .center()
                     .build();
    if (!built) {
        logger()->warn("splash window failed to open (non-fatal): {}",
                       std::move(built.error()).context("building splash window").full_text());
    }
}

sidecars::SidecarManagerSlot* sidecar_slot(const framework::AppHandle& app) {
    return app.try_state<sidecars::SidecarManagerSlot>();
}

// Runs a phase with the slot locked, unless the services are being stopped for the exit: then no phase may start
// anything more, since nothing would stop it again. `failure`, when given, is the outermost message of the
// phase's own errors; a slot that cannot be taken fails with the slot's message alone, which says more.
Result<void> run_phase(const framework::AppHandle& app,
                       const std::function<Result<void>(sidecars::SidecarManager&)>& phase,
                       std::optional<std::string_view> failure = std::nullopt) {
    return sidecars::with_installed_manager(sidecar_slot(app), [&](sidecars::SidecarManager& manager) -> Result<void> {
        if (service_starts_closed(app) || manager.shutdown->load(std::memory_order_acquire)) {
            // A stop that found the slot still empty leaves the new manager unmarked; mark it, so that a phase that
            // locks the slot on its own starts nothing either.
            manager.shutdown->store(true, std::memory_order_release);
            return fail("the application is exiting: no further service is started");
        }
        auto done = phase(manager);
        if (!done && failure) return std::unexpected(std::move(done.error()).context(std::string(*failure)));
        return done;
    });
}

// Step 7: folders, launch values and the manager. A run of this data folder that ended without stopping its
// services has them cleared first, before anything of this run starts.
Result<void> install_manager(const framework::AppHandle& app, const RoleConfig& config, const fs::path& bin_dir,
                             const fs::path& data_dir) {
    (void)create_data_dir(data_dir);
    const auto fresh = load_role_config();
    auto database =
        TRY(sidecars::resolve_database_url(data_dir, fresh ? fresh->external_db_url : std::nullopt, config.role));
    sidecars::SidecarManager manager{
        .emit = sidecars::app_event_emitter(app),
        .bin_dir = bin_dir,
        .data_dir = data_dir,
        .db_url = std::move(database.url),
        .pairing_code = sidecars::resolve_pairing_code(data_dir),
        .hub_api_url = fresh ? fresh->hub_api_url : fmt::format("http://127.0.0.1:{}", config.api_port),
        .api_port = config.api_port,
        .role = config.role,
        .external_db = database.external_db,
    };
    if (service_starts_closed(app)) return fail("the application is exiting: no further service is started");
    sidecars::clear_leftover_services(bin_dir, data_dir);
    TRY(sidecars::install_sidecar_manager(sidecar_slot(app), std::move(manager)));
    // Marks the manager when a stop came before it was installed (see run_phase).
    return run_phase(app, [](sidecars::SidecarManager&) -> Result<void> { return {}; });
}

}  // namespace

Result<void> bring_up_server_services(const framework::AppHandle& app) {
    TRY(run_phase(app, sidecars::init_postgres_cluster,
                  "could not initialise the embedded PostgreSQL data directory (initdb)"));
    TRY(run_phase(
        app, [](sidecars::SidecarManager& manager) { return sidecars::start_boot_gating_sidecars(manager); },
        "could not start the embedded services"));
    emit_boot_stage(app, BootStage::Database);
    sidecars::SidecarList list;
    std::uint16_t api_port = 0;
    TRY(run_phase(app, [&](sidecars::SidecarManager& manager) -> Result<void> {
        list = sidecars::clone_sidecar_list(manager.sidecars);
        api_port = manager.api_port;
        return {};
    }));
    TRY_CONTEXT(app.runtime().block_on(sidecars::wait_for_boot_gating_sidecars(std::move(list), api_port,
                                                                               api_port_proof(app.port_owners()))),
                "the database and API did not become ready in time — the schema migration or first-run setup may "
                "have failed (see the hub-api lines of Ostrel's log on standard error)");
    return {};
}

namespace {

// The client waits for its hub: attempts until one answers healthy, with a pause between attempts; the deadline is
// compared only after a failed attempt, so the last attempt runs to its own end.
Result<void> wait_for_hub(const framework::AppHandle& app, const std::string& hub_url, const BootTimings& timings) {
    const auto deadline = timings.now() + timings.hub_probe_deadline;
    while (true) {
        std::string failure;
        auto health = app.runtime().block_on(probe_hub(hub_url));
        if (health && health->ok) {
            logger()->info("hub {} is up ({} {})", hub_url, health->service, health->version);
            return {};
        }
        failure = health ? fmt::format("{} answered but is not healthy", hub_url) : health.error();
        if (timings.now() >= deadline) {
            return failf(
                "{} {} — {}. Check that the server Mac is awake and on the same network/tailnet, or choose another "
                "hub.",
                kHubUnreachable, hub_url, failure);
        }
        std::this_thread::sleep_for(timings.hub_probe_pause);
    }
}

asio::awaitable<void> splash_safety_net_task(framework::AppHandle app, std::chrono::milliseconds delay) {
    co_await app.runtime().sleep(delay);
    if (app.get_window(std::string(kSplashLabel))) {
        logger()->warn("primary window did not signal page-load in time — handing off to main via safety-net timer");
        hand_off_splash_to_main(app);
    }
}

void show_credentials_if_new(const framework::AppHandle& app, const fs::path& data_dir) {
    auto credentials = read_first_run_credentials(data_dir);
    if (!credentials) return;
    auto opened = open_first_run_window(
        app, FirstRunMode{FirstRunMode::Credentials{credentials->username, credentials->password}}, kCredentialsWidth,
        kCredentialsHeight);
    if (!opened) logger()->warn("could not show the first-run credentials panel: {}", opened.error().full_text());
}

}  // namespace

std::string startup_failed_message(const std::string& full_text, bool manager_was_installed) {
    return fmt::format(
        "Ostrel couldn't start.\n\n{}\n\n{} Try launching again; if it keeps failing, check Ostrel's log on "
        "standard error (filter: hub-api) for the underlying error, or reinstall.",
        full_text, manager_was_installed ? kServicesShutDownText : kNothingStartedText);
}

BootTimings boot_timings(const framework::AppHandle& app) {
    if (const auto* timings = app.try_state<BootTimings>()) return *timings;
    return {};
}

Result<void> boot_bring_up(const framework::AppHandle& app) {
    const auto timings = boot_timings(app);
    open_splash_window(app);

    auto resource_dir = app.resource_dir();
    if (!resource_dir) return fail(std::move(resource_dir.error()).context("resource dir not found"));
    const auto bin_dir = *resource_dir / "binaries";

    const RoleConfig config = load_role_config().value_or(default_role_config());
    (void)app.manage(AppState{config});
    const auto& hub_url = config.hub_api_url;

    if (auto granted = grant_hub_origin(app, hub_url); !granted) {
        logger()->error("in-app updating will be refused by the ACL: {}", granted.error().full_text());
    }

    emit_boot_stage(app, BootStage::Services);
    const auto data_dir = app_data_dir();
    TRY(install_manager(app, config, bin_dir, data_dir));

    if (config.role == Role::Client) {
        emit_boot_stage(app, BootStage::Database);
        TRY(wait_for_hub(app, hub_url, timings));
    } else {
        TRY(bring_up_server_services(app));
    }

    emit_boot_stage(app, BootStage::Api);
    // The API port is proven ours again before its answers are trusted: hub-api may have ended since it was
    // found ready, and the port gone to someone else.
    if (config.role == Role::Server) TRY(prove_api_port_ours(app.port_owners(), sidecar_slot(app), config.api_port));
    const auto build = app.runtime().block_on(check_build(hub_url));
    if (const auto* inconclusive = std::get_if<HubBuildInconclusive>(&build)) {
        logger()->warn("build check inconclusive — {}; continuing", inconclusive->reason);
    } else if (const auto* mismatch = std::get_if<FirstRunMode::Mismatch>(&build)) {
        logger()->error("REFUSING to open a workspace: this app is {} but the hub at {} is {} ({})",
                        mismatch->app_commit, mismatch->hub_url, mismatch->hub_commit, mismatch->hub_branch);
        close_splash_window(app);
        TRY_CONTEXT(open_first_run_window(app, FirstRunMode{*mismatch}, kMismatchWidth, kMismatchHeight),
                    "showing the version-mismatch window");
        return {};
    } else {
        logger()->info("build check: app and hub are the same commit");
    }

    if (config.role == Role::Server) advertise_hub(app, config.api_port);

    TRY(run_phase(app, [](sidecars::SidecarManager&) -> Result<void> { return {}; }));
    TRY(sidecars::start_node_services(sidecar_slot(app), [] { return take_pending_pairing_code(); }));

    sidecars::SupervisionContext supervision;
    auto list = TRY(sidecars::sidecar_health_snapshot(sidecar_slot(app)));
    TRY(run_phase(app, [&](sidecars::SidecarManager& manager) -> Result<void> {
        supervision = {.emit = manager.emit,
                       .sidecars = std::move(list),
                       .bin_dir = manager.bin_dir,
                       .data_dir = manager.data_dir,
                       .shutdown = manager.shutdown,
                       .api_port = manager.api_port};
        return {};
    }));
    app.runtime().spawn(sidecars::supervision_loop(std::move(supervision)));

    emit_boot_stage(app, BootStage::Workspace);
    if (config.role == Role::Server) TRY(prove_api_port_ours(app.port_owners(), sidecar_slot(app), config.api_port));
    TRY_CONTEXT(open_main_windows(app), "window creation failed");
    app.runtime().spawn(splash_safety_net_task(app, timings.safety_net));

    if (config.role == Role::Server) show_credentials_if_new(app, data_dir);
    return {};
}

// The boot thread owns its handle for as long as it runs, whoever started it.
namespace {

// Set once a boot has failed and cleared when the user leaves the failure for the first-run window: an exit
// meanwhile (a stop signal while the dialog is shown) ends the process as a failed start.
struct StartFailure {
    std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
};

void set_start_failed(const framework::AppHandle& app, bool failed) {
    (void)app.manage(StartFailure{});
    if (const auto* failure = app.try_state<StartFailure>()) *failure->failed = failed;
}

void mark_start_failed(const framework::AppHandle& app) {
    set_start_failed(app, true);
}

// The role goes, the splash closes, and the first-run window asks for a role as at the first start; choosing one
// there starts a new boot.
Result<void> choose_another_hub(const framework::AppHandle& app) {
    TRY(remove_role_config());
    set_start_failed(app, false);
    logger()->info("the role was reset after the failed start — showing the first-run picker");
    close_splash_window(app);
    return open_first_run_window(app, FirstRunMode{FirstRunMode::Picker{}}, kPickerWidth, kPickerHeight);
}

}  // namespace

bool start_failed(const framework::AppHandle& app) {
    const auto* failure = app.try_state<StartFailure>();
    return failure != nullptr && *failure->failed;
}

void run_boot_thread(framework::AppHandle app) {  // NOLINT(performance-unnecessary-value-param)
    auto brought_up = boot_bring_up(app);
    if (brought_up) return;
    if (service_starts_closed(app)) {
        // The application is on its way out (a quit or a stop signal during the boot), and whatever the boot ran
        // into then is no failed start: the exit under way stops the services and carries its own code.
        logger()->info("bring-up stopped: the application is exiting");
        logger()->debug("the boot ended with: {}", brought_up.error().full_text());
        return;
    }
    const auto full_text = brought_up.error().full_text();
    logger()->error("bring-up failed: {}", full_text);
    emit_boot_failure(app, brought_up.error());
    // The services stop now, but the gate for later starts stays open: the user may yet choose another hub here,
    // whose boot starts them again. An exit closes it as always.
    const bool manager_was_installed = sidecars::stop_sidecars(app.try_state<sidecars::SidecarManagerSlot>());
    mark_start_failed(app);
    // A client whose hub does not answer would fail the same way at every launch: the dialog's way out lets the
    // user choose another hub in the first-run window, in this process.
    const bool offer_another_hub = brought_up.error().plain_text().starts_with(kHubUnreachable);
    framework::MessageDialog dialog{.title = std::string(kStartupFailedTitle),
                                    .message = startup_failed_message(full_text, manager_was_installed),
                                    .kind = framework::MessageDialog::Kind::Error};
    if (offer_another_hub) {
        dialog.ok_label = std::string(kChooseAnotherHubLabel);
        dialog.cancel_label = std::string(kQuitLabel);
    }
    const auto answer = app.show_message_dialog_blocking(std::move(dialog));
    if (offer_another_hub && answer.value_or(false) && !service_starts_closed(app)) {
        auto shown = choose_another_hub(app);
        if (shown) return;
        logger()->error("cannot offer another hub: {}", shown.error().full_text());
    }
    app.exit(1);
}

namespace {

// The boot threads still running; the thread is detached, so this count is what the process's end can wait on.
struct RunningBootThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

RunningBootThreads& running_boot_threads() {
    static auto* running = new RunningBootThreads;  // never destroyed: a boot thread may outlive the statics
    return *running;
}

}  // namespace

void start_boot_thread(const framework::AppHandle& app) {
    if (const auto* launcher = app.try_state<BootLauncher>(); launcher != nullptr && launcher->launch) {
        launcher->launch(app);
        return;
    }
    auto& running = running_boot_threads();
    {
        std::lock_guard lock(running.mutex);
        ++running.count;
    }
    try {
        std::thread([app, &running] {
            run_boot_thread(app);
            std::lock_guard lock(running.mutex);
            --running.count;
            running.ended.notify_all();
        }).detach();
    } catch (const std::exception& error) {
        end_process_now("failed to spawn the boot thread", error.what());
    }
}

bool wait_for_boot_threads(std::chrono::milliseconds bound) {
    auto& running = running_boot_threads();
    std::unique_lock lock(running.mutex);
    return running.ended.wait_for(lock, bound, [&running] { return running.count == 0; });
}

void start_boot(const framework::AppHandle& app) {
    start_boot_thread(app);
}

}  // namespace ostrel
