/*
 * Builds the context for GTK page tests and runs a built application to the end while a separate
 * thread drives it. run_app wraps the caller's setup hook: once that hook succeeds, a driver
 * thread gets a copy of the handle, runs `drive`, then asks the application to exit with code 0.
 * Meanwhile run() keeps the loop on the calling thread and the driver thread is joined after it
 * returns. Failures of build or run become gtest failures and return -1.
 */
#include "app_runner.h"

#include <thread>

#include <gtest/gtest.h>

namespace ostrel::framework::gtk::testing {

Context test_context(const AssetTable* assets, std::string policy) {
    Context context;
    context.configuration.product_name = "Gtk Test";
    context.configuration.version = "1.0.0";
    context.configuration.identifier = "org.example.gtk-test";
    context.configuration.content_security_policy = std::move(policy);
    Manifest manifest{.name = "test", .default_set = std::nullopt, .permissions = {}, .permission_sets = {}};
    // One permission per command, named "allow-" plus the command and allowing only that command,
    // so "slow" gives "allow-slow".
    for (const char* command : {"granted", "secret", "slow"}) {
        const std::string identifier = fmt::format("allow-{}", command);
        manifest.permissions[identifier] =
            Permission{.identifier = identifier, .allowed_commands = {command}, .denied_commands = {}};
    }
    context.permissions.manifests.push_back(std::move(manifest));
    Manifest events{.name = "core:event", .default_set = std::nullopt, .permissions = {}, .permission_sets = {}};
    for (const char* command : {"listen", "unlisten"}) {
        const std::string identifier = fmt::format("allow-{}", command);
        events.permissions[identifier] =
            Permission{.identifier = identifier, .allowed_commands = {command}, .denied_commands = {}};
    }
    context.permissions.manifests.push_back(std::move(events));
    context.assets = assets;
    return context;
}

int run_app(AppBuilder builder, std::function<Result<void>(AppHandle&)> setup, std::function<void(AppHandle)> drive) {
    std::thread driver;
    auto app = builder
                   .setup([&](AppHandle& handle) -> Result<void> {
                       // If the caller's setup fails, its error returns before any thread starts,
                       // so `drive` never runs and `driver` stays unjoinable.
                       TRY(setup(handle));
                       // The handle and `drive` are copied into the thread because the hook's
                       // reference argument is only guaranteed for the call.
                       driver = std::thread([handle, drive] {
                           drive(handle);
                           handle.exit(0);
                       });
                       return {};
                   })
                   .build();
    if (!app) {
        ADD_FAILURE() << app.error().full_text();
        return -1;
    }
    auto code = app->run([](const AppHandle&, RunEvent& event) {
        // Closing the last window must not end the test early.
        if (auto* exit = std::get_if<ExitRequested>(&event); exit != nullptr && !exit->code()) {
            exit->prevent_exit();
        }
    });
    if (driver.joinable()) {
        driver.join();
    }
    if (!code) {
        ADD_FAILURE() << code.error().full_text();
        return -1;
    }
    return *code;
}

bool has_report(const nlohmann::json& report, const std::string& tag, const std::string& name) {
    // Missing keys read as empty strings, so a report lacking "tag" or "name" never matches
    // non-empty arguments.
    return report.value("tag", "") == tag && report.value("name", "") == name;
}

}  // namespace ostrel::framework::gtk::testing
