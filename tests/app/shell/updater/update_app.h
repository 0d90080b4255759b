#pragma once
// An application on the headless backend with the real Linux update client, the compiled-in configuration of
// test programs (which trusts the test update key) pointed at a loopback feed, and an installed application
// folder of its own: the update flow runs whole, only the window and the restart are in memory.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app_config/app_config.h"
#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "framework/linux/update_client.h"

namespace ostrel::test {

class UpdateApp {
public:
    UpdateApp(const std::string& feed_url, const std::filesystem::path& executable,
              framework::UpdateClientFacility facility = framework::linux_update::update_client_facility(),
              const std::function<void(const framework::AppHandle&)>& before_run = {})
        : runtime_(std::make_unique<framework::Runtime>(2, 2)) {
        auto backend = std::make_unique<framework::headless::HeadlessBackend>();
        backend_ = backend.get();
        framework::Context context;
        context.configuration = app_configuration();
        context.configuration.updater.endpoints = {feed_url};
        context.package = package_identity();
        framework::AppBuilder builder;
        builder.backend(std::move(backend))
            .context(std::move(context))
            .runtime(runtime_.get())
            .executable_path(executable)
            .command_line({executable.string()})
            .update_client(std::move(facility));
        auto built = builder.build();
        if (!built) throw std::runtime_error(built.error().full_text());
        app_.emplace(std::move(*built));
        handle_.emplace(app_->handle());
        if (before_run) before_run(*handle_);
        std::promise<void> ready;
        auto started = ready.get_future();
        loop_ = std::thread([this, ready = std::move(ready)]() mutable {
            bool signalled = false;
            auto code = app_->run([&](const framework::AppHandle&, framework::RunEvent& event) {
                if (std::holds_alternative<framework::RunReady>(event) && !signalled) {
                    signalled = true;
                    ready.set_value();
                }
            });
            if (!signalled) ready.set_value();
            exit_code_ = code ? *code : -1;
        });
        started.wait();
    }
    ~UpdateApp() {
        if (loop_.joinable()) {
            if (exit_code_ < 0) backend_->platform_quit();
            loop_.join();
        }
        handle_.reset();
        app_.reset();
        runtime_->shutdown();
    }
    UpdateApp(const UpdateApp&) = delete;
    UpdateApp& operator=(const UpdateApp&) = delete;

    framework::AppHandle app() { return *handle_; }
    framework::Runtime& runtime() { return *runtime_; }
    framework::headless::HeadlessBackend& backend() { return *backend_; }
    [[nodiscard]] bool running() const { return exit_code_ < 0; }
    // The loop's exit code once it ended (restart: 2147483647), -1 while it runs.
    int wait_for_exit() {
        if (loop_.joinable()) loop_.join();
        return exit_code_;
    }

private:
    std::unique_ptr<framework::Runtime> runtime_;
    framework::headless::HeadlessBackend* backend_ = nullptr;
    std::optional<framework::App> app_;
    std::optional<framework::AppHandle> handle_;
    std::thread loop_;
    std::atomic<int> exit_code_{-1};
};

}  // namespace ostrel::test
