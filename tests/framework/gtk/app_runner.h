#pragma once
// Running a real application on the GTK backend for page tests: a test context, a record of native calls,
// and a runner that drives the application from a thread of its own.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"

namespace ostrel::framework::gtk::testing {

// Everything a page of the test calls natively, with the caller the framework saw.
struct Calls {
    std::mutex mutex;
    std::vector<std::pair<std::string, Caller>> list;

    void add(const std::string& command, const Caller& caller) {
        std::lock_guard lock(mutex);
        list.emplace_back(command, caller);
    }
    std::vector<std::pair<std::string, Caller>> snapshot() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// Identity, the given policy, and a "test" manifest with the permissions "allow-granted", "allow-secret" and
// "allow-slow" (commands "granted", "secret", "slow"), and "core:event" with "allow-listen" and "allow-unlisten".
Context test_context(const AssetTable* assets, std::string policy = "default-src 'self'; script-src 'self'");

// Runs the application until `drive` (on its own thread) returns, then exits. `drive` gets the handle once
// the setup hook has run. Returns the exit code, or -1 after recording a failure.
int run_app(AppBuilder builder, std::function<Result<void>(AppHandle&)> setup, std::function<void(AppHandle)> drive);

bool has_report(const nlohmann::json& report, const std::string& tag, const std::string& name);

}  // namespace ostrel::framework::gtk::testing
