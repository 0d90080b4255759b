#pragma once
// Asks a hub about itself over HTTP: whether an API server of ours answers at a hub URL (GET /api/health) and
// whether it runs the same commit as this application (GET /api/version).
//
// The probes only fetch and read; what an answer means (is `ok` true, refuse a hub of another build) is the
// caller's decision. Each call builds its own HTTP client, so no connection is reused between attempts, and
// every call ends within its total time-out. The module writes no log lines.
//
//   HubHealth health = TRY(co_await probe_hub_health(base));   // or Runtime::shared().block_on(...)
//   BuildCheck check = co_await check_hub_build(base);

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "boot/hub_answers.h"

namespace ostrel {

// The outcome of comparing this build's commit with the hub's.
struct BuildCheck {
    struct Same {
        friend bool operator==(const Same&, const Same&) = default;
    };
    // The four texts of the first-run window's mismatch view, in its order.
    struct Mismatch {
        std::string app_commit;
        std::string hub_commit;
        std::string hub_branch;
        std::string hub_url;  // the base exactly as passed in
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };
    struct Inconclusive {
        std::string reason;
        friend bool operator==(const Inconclusive&, const Inconclusive&) = default;
    };

    std::variant<Same, Mismatch, Inconclusive> value;
    friend bool operator==(const BuildCheck&, const BuildCheck&) = default;
};

// The commit this application was built from, or "unknown" when the build had none. hub-api carries the same
// stamp, so a hub built from the same tree answers it.
std::string_view build_commit_stamp();

// The whole request of a probe, from connecting until the body is read.
inline constexpr std::chrono::milliseconds kHubRequestTimeout{std::chrono::seconds(10)};

// GET {base without trailing "/"}/api/health, read as HubHealth; the error is the text to show. `ok` is not
// judged here. `timeout` exists for tests; callers keep the default.
asio::awaitable<std::expected<HubHealth, std::string>> probe_hub_health(
    std::string base, std::chrono::milliseconds timeout = kHubRequestTimeout);

// Compares build_commit_stamp() with the commit the hub reports. Never fails: a failed request is Inconclusive.
asio::awaitable<BuildCheck> check_hub_build(std::string base, std::chrono::milliseconds timeout = kHubRequestTimeout);

// The comparison itself, with the stamp given (tests, and builds without a stamp).
asio::awaitable<BuildCheck> check_hub_build_against(std::string app_commit, std::string base,
                                                    std::chrono::milliseconds timeout = kHubRequestTimeout);

}  // namespace ostrel
