/*
 * Test harness for the shell. LogCapture appends its own capturing spdlog sink to a fixed set of
 * named loggers for as long as it lives. TempHome points HOME at a fresh temporary folder and
 * restores it afterwards. HeadlessShell builds the app on a headless backend with scripted
 * monitors and runs the event loop on its own thread; the constructor returns only once the loop
 * reports ready or has ended. Teardown quits the platform if the app still runs, joins the loop
 * thread, then drops the handle, the app and the runtime in that order.
 */
#include "shell_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "app_config/app_config.h"
#include "app_permissions.h"
#include "app_setup.h"
#include "base/log.h"
#include "base/paths.h"

namespace ostrel::testing {
namespace {

// base_sink<std::mutex> holds mutex_ around sink_it_. lines() takes the same mutex, so copying is
// safe while the loop thread logs.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    // Each line is "level payload", for example "warning could not persist window state: …". The
    // logger's pattern is ignored and only the message text is kept.
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.push_back(fmt::format("{} {}", spdlog::level::to_string_view(message.level),
                                     std::string_view(message.payload.data(), message.payload.size())));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Only these loggers get the sink, so lines logged under any other name are never captured.
const char* kTargets[] = {"keel_bay_v2", "keel_bay_v2::firstrun", "keel_bay_v2::splash", "keel_bay_v2::window_state",
                          "keel_bay_v2::updater"};

// Throws when the permission data fails to load, so HeadlessShell construction fails rather than
// building an app without permissions.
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

struct LogCapture::Impl {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// Each capture adds its own sink, so nested captures, such as a fixture's and a single case's,
// each receive every line.
LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
    log::init("info", "never");
    for (const char* target : kTargets) log::get(target)->sinks().push_back(impl_->sink);
}

LogCapture::~LogCapture() {
    // Removes only this capture's sink, matched by pointer, and leaves the others' sinks attached.
    for (const char* target : kTargets) std::erase(log::get(target)->sinks(), impl_->sink);
}

std::vector<std::string> LogCapture::lines() const {
    return impl_->sink->lines();
}

// Counts whole-line matches only, not substrings.
int LogCapture::count(const std::string& line) const {
    const auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
}

// Polls every 5 ms. It fails only after the deadline has passed without the line appearing.
bool LogCapture::wait_for(const std::string& line, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!contains(line)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-shell-XXXXXX").string();
    // mkdtemp fills in XXXXXX in place, which is why it gets the writable pattern buffer.
    path_ = ::mkdtemp(pattern.data());
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv(std::string(kSmokeExitVariable).c_str());
}

TempHome::~TempHome() {
    if (old_home_) {
        ::setenv("HOME", old_home_->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    ::unsetenv(std::string(kSmokeExitVariable).c_str());
    // The error is ignored so that the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempHome::data_dir() const {
    return app_data_dir();
}

HeadlessShell::HeadlessShell(ShellOptions options) : runtime_(std::make_unique<framework::Runtime>(2, 1)) {
    auto backend = std::make_unique<framework::headless::HeadlessBackend>(
        framework::headless::HeadlessBackend::Options{.monitors = options.monitors});
    // A raw pointer is kept before ownership moves into the builder; it is used by backend() and
    // by teardown.
    backend_ = backend.get();
    // The hook runs on the backend before the app is built or run.
    if (options.before_run) options.before_run(*backend_);

    // The compiled-in context without the asset table: the headless backend loads no pages, and leaving the table
    // out lets these tests run in the sanitizer builds, which do not pack the pages.
    auto context = shell_context();
    framework::AppBuilder builder;
    builder.backend(std::move(backend)).context(std::move(context)).runtime(runtime_.get());
    if (options.with_shell) install_shell(builder);
    auto app = builder.build();
    if (!app) throw std::runtime_error(app.error().full_text());
    app_.emplace(std::move(*app));
    handle_.emplace(app_->handle());

    auto ready = ready_.get_future();
    std::promise<Result<int>> result;
    result_ = result.get_future();
    // The promise is moved into the thread, which fills it with run's exit code. ready_ is set at
    // the first RunReady, or after run returns if ready never came, so the wait below always ends.
    loop_ = std::thread([this, result = std::move(result)]() mutable {
        bool signalled = false;
        auto code = app_->run([this, &signalled](const framework::AppHandle& app, framework::RunEvent& event) {
            on_run_event(app, event);
            // The guard stops a second RunReady from setting ready_ again, which would throw.
            if (std::holds_alternative<framework::RunReady>(event) && !signalled) {
                signalled = true;
                ready_.set_value();
            }
        });
        if (!signalled) ready_.set_value();
        result.set_value(std::move(code));
    });
    ready.wait();
}

HeadlessShell::~HeadlessShell() {
    // Quits only a running app, then waits for its result before the join.
    if (!ended()) backend_->platform_quit();
    (void)wait_for_end();
    if (loop_.joinable()) loop_.join();
    handle_.reset();
    app_.reset();
    runtime_->shutdown();
}

bool HeadlessShell::ended() {
    // The zero timeout makes this a non-blocking check.
    return ended_with_.has_value() || result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Result<int> HeadlessShell::wait_for_end(std::chrono::milliseconds timeout) {
    if (!ended_with_) {
        if (result_.wait_for(timeout) != std::future_status::ready) return fail("the application is still running");
        // A future's get works only once, so the result is cached for every later call.
        ended_with_ = result_.get();
    }
    return *ended_with_;
}

}  // namespace ostrel::testing
