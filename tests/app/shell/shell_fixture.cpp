/*
 * Builds the application the shell tests drive: HeadlessShell puts a headless backend, the
 * compiled-in context and the option facilities into an App, then runs its event loop on a thread
 * of its own. The constructor blocks until the loop reports RunReady, or until run() returns
 * without it, so a test body starts only after the setup hook has had its turn. The loop's exit
 * code reaches the test through a promise, and wait_for_end keeps it once it has been taken. The
 * destructor quits the platform if the loop still runs, joins the thread, and only then drops the
 * handle, the app and the runtime, in that order.
 */
#include "shell_fixture.h"

#include "app_config/app_config.h"
#include "app_permissions.h"
#include "boot/bring_up.h"
#include "records/role_store.h"
#include "shell/first_run_window.h"
#include "shell/wiring.h"

namespace ostrel::testing {
namespace {

// Throws, so a HeadlessShell that cannot build its context stops the test with the permission
// error's full text.
framework::Context shell_context() {
    framework::Context context;
    context.configuration = app_configuration();
    context.package = package_identity();
    context.default_window_icon = default_window_icon();
    auto permissions = app_permission_data();
    if (!permissions) throw std::runtime_error(permissions.error().full_text());
    context.permissions = std::move(*permissions);
    return context;
}

}  // namespace

// std::nullopt unsets the smoke-exit variable for as long as this TempHome lives.
TempHome::TempHome() : no_smoke_exit_(std::string(kSmokeExitVariable), std::nullopt) {}

void ShellWithServerRoleTest::SetUp() {
    // Reset before every test, so a mode left by an earlier test cannot decide what the hook
    // shows.
    set_first_run_mode(FirstRunMode{FirstRunMode::Done{}});
    // A stored role keeps the first-run picker out of the way.
    ASSERT_TRUE(write_role_config("server", "http://127.0.0.1:8000", 8000));
}

HeadlessShell::HeadlessShell(ShellOptions options) : runtime_(std::make_unique<framework::Runtime>(2, 1)) {
    auto backend = std::make_unique<framework::headless::HeadlessBackend>(framework::headless::HeadlessBackend::Options{
        .monitors = options.monitors, .auto_load_pages = options.auto_load_pages, .tray_host = options.tray_host});
    // The builder takes ownership of the backend. This raw pointer stays usable while app_ holds
    // the application, which is why the destructor drops app_ only after the loop has ended.
    backend_ = backend.get();
    // Runs before build, so scripted failures are already in place when the setup hook runs.
    if (options.before_run) options.before_run(*backend_);

    // The compiled-in context without the asset table: the headless backend loads no pages, and leaving the table
    // out lets these tests run in the sanitizer builds, which do not pack the pages.
    auto context = shell_context();
    framework::AppBuilder builder;
    builder.backend(std::move(backend)).context(std::move(context)).runtime(runtime_.get());
    builder.update_client(std::move(options.update_client));
    if (options.mdns) builder.mdns(std::move(options.mdns));
    if (options.port_owners) builder.port_owners(std::move(options.port_owners));
    if (options.with_shell) install_shell(builder);
    if (options.executable) builder.executable_path(*options.executable);
    if (options.instance_channel) builder.instance_channel(options.instance_channel());
    auto built = builder.build();
    if (!built) throw std::runtime_error(built.error().full_text());
    app_.emplace(std::move(*built));
    handle_.emplace(app_->handle());
    if (options.before_setup) options.before_setup(*handle_);
    // Unless the real boot is asked for, a counting BootLauncher is managed after before_setup.
    // The shared counter stays valid inside the lambda even if the shell is destroyed first.
    if (!options.real_boot) {
        handle_->manage(BootLauncher{[launches = boot_launches_](const framework::AppHandle&) { ++*launches; }});
    }

    auto ready = ready_.get_future();
    std::promise<Result<int>> result;
    result_ = result.get_future();
    loop_ = std::thread([this, result = std::move(result), watch = std::move(options.watch_run_events)]() mutable {
        bool signalled = false;
        auto code = app_->run([this, &signalled, &watch](const framework::AppHandle& app, framework::RunEvent& event) {
            if (watch) watch(app, event);
            on_run_event(app, event);
            // The flag keeps set_value to a single call; a second call on the same promise would
            // throw.
            if (std::holds_alternative<framework::RunReady>(event) && !signalled) {
                signalled = true;
                ready_.set_value();
            }
        });
        // If the loop ends without ever reaching RunReady, as when setup fails, the promise is
        // still set so the constructor does not wait forever.
        if (!signalled) ready_.set_value();
        result.set_value(std::move(code));
    });
    ready.wait();
}

HeadlessShell::~HeadlessShell() {
    // Quits only a loop that still runs, then waits for its result. The loop thread uses this
    // object and app_, so it is joined before either is torn down.
    if (!ended()) backend_->platform_quit();
    (void)wait_for_end();
    if (loop_.joinable()) loop_.join();
    handle_.reset();
    app_.reset();
    // The runtime is shut down last, after the application that uses it is gone.
    runtime_->shutdown();
}

bool HeadlessShell::ended() {
    // ended_with_ is checked first because get() leaves result_ invalid, and an invalid future
    // must not be waited on again.
    return ended_with_.has_value() || result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Result<int> HeadlessShell::wait_for_end(std::chrono::milliseconds timeout) {
    if (!ended_with_) {
        // On a timeout the result stays in the future, so a later call can still collect it.
        if (result_.wait_for(timeout) != std::future_status::ready) return fail("the application is still running");
        ended_with_ = result_.get();
    }
    return *ended_with_;
}

}  // namespace ostrel::testing
