// The fixture of the behavioural suite: one application per test, its loop on a thread of its own, the test
// body acting from another thread (so every call crosses threads as it does for the boot thread).

#include "behaviour_suite.h"

#include <fmt/format.h>

namespace ostrel::framework::testing {

PermissionData demo_permission_data() {
    auto data = parse_permission_data(R"({
      "manifests": [
        {"name": "core:event", "commands": ["emit", "emit_to", "listen", "unlisten"],
         "default": ["allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"]},
        {"name": "demo", "default": null, "commands": ["greet", "secret"]}
      ],
      "capabilities": [
        {"identifier": "local-events", "local": true, "windows": ["main-*", "splash"],
         "permissions": ["core:event:allow-listen", "core:event:allow-unlisten"]}
      ]
    })");
    if (!data) throw std::runtime_error(data.error().full_text());
    return *data;
}

// Each test gets a fresh driver from its parameter; start() and the page helpers go through it, so
// the driver must exist before any of them run.
void FrameworkBehaviour::SetUp() {
    driver_ = GetParam().make_driver();
}

void FrameworkBehaviour::TearDown() {
    // When start() never launched the loop, for example because build failed, there is nothing to
    // stop or join.
    if (!loop_.joinable()) return;
    // From here on, the run callback still logs events but no longer forwards them to the test's
    // run_handler, so the handler does not see the exit that teardown forces.
    tearing_down_ = true;
    // If the test already collected the result, the loop has ended; otherwise it is asked to exit
    // with code 0 before waiting.
    if (!finished_) app().exit(0);
    (void)wait_for_exit();
}

void FrameworkBehaviour::start() {
    Context context;
    context.configuration.product_name = "Demo";
    context.permissions = demo_permission_data();
    // The setup hook fulfils this promise and start() blocks on it, so `ready`, captured by
    // reference, outlives its use, and start() returns only after setup ran on the loop thread.
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    AppBuilder builder;
    builder.backend(driver_->make_backend())
        .context(std::move(context))
        .invoke_handler(invoke_handler)
        .on_window_event(window_handler)
        .command_line({"demo-app", "--flag", "two words"})
        .setup([this, &ready](AppHandle& app) -> Result<void> {
            Result<void> result;
            if (setup_hook) result = setup_hook(app);
            // This is set whether or not the hook failed, so a failing setup hook still unblocks
            // start() and its error goes back to the framework.
            ready.set_value();
            return result;
        });
    for (auto& plugin : plugins) builder.plugin(plugin);
    auto built = builder.build();
    // A failed assertion returns from start() before the loop thread exists, which TearDown
    // detects through loop_.joinable().
    ASSERT_TRUE(built) << built.error().full_text();
    app_.emplace(std::move(*built));
    handle_.emplace(app_->handle());
    result_future_ = result_.get_future();
    loop_ = std::thread([this] {
        // What run() returns goes into the promise, which wait_for_exit reads from the test
        // thread.
        result_.set_value(app_->run([this](const AppHandle& app, RunEvent& event) {
            std::string entry;
            // An event maps to at most one entry, for example an ExitRequested with code 3 gives
            // "exit-requested:3"; any other event leaves the entry empty and is not logged.
            if (std::holds_alternative<RunReady>(event)) entry = "ready";
            if (auto* exit = std::get_if<ExitRequested>(&event)) {
                entry = exit->code() ? fmt::format("exit-requested:{}", *exit->code()) : "exit-requested:none";
            }
            if (std::holds_alternative<RunExit>(event)) entry = "exit";
            if (auto* window = std::get_if<RunWindowEvent>(&event)) {
                if (std::holds_alternative<CloseRequested>(window->event)) {
                    entry = fmt::format("window:{}:close-requested", window->label);
                }
                if (std::holds_alternative<WindowDestroyed>(window->event)) {
                    entry = fmt::format("window:{}:destroyed", window->label);
                }
            }
            if (!entry.empty()) {
                std::lock_guard lock(log_mutex_);
                log_.push_back(entry);
            }
            if (run_handler && !tearing_down_) run_handler(app, event);
        }));
    });
    ready_future.wait();
}

Result<int> FrameworkBehaviour::wait_for_exit() {
    if (!finished_) {
        // A future can be read only once, so the result is cached in finished_ and a second call,
        // as from TearDown after the test waited, returns the cached value without joining again.
        finished_ = result_future_.get();
        loop_.join();
    }
    return *finished_;
}

Window FrameworkBehaviour::open_local(const std::string& label) {
    auto window = WindowBuilder(app(), label, WindowUrl::app("index.html")).title("Demo").build();
    if (!window) throw std::runtime_error(window.error().full_text());
    // Returns only after the driver reports the page of this label loaded, so the test acts on a
    // ready page.
    driver_->wait_for_page(label);
    return *window;
}

Window FrameworkBehaviour::open_remote(const std::string& label, const std::string& path) {
    auto window = WindowBuilder(app(), label, WindowUrl::external(driver_->remote_origin() + path)).build();
    if (!window) throw std::runtime_error(window.error().full_text());
    driver_->wait_for_page(label);
    return *window;
}

std::vector<std::string> FrameworkBehaviour::run_log() {
    std::lock_guard lock(log_mutex_);
    // Returns a copy taken under the lock, because the loop thread keeps appending.
    return log_;
}

}  // namespace ostrel::framework::testing
