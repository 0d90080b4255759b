#pragma once
// What the boot asks of the hub and of the platform around it: the health probe, the build check, the hub-origin
// grant of the web-UI commands, and the mDNS advertisement.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "framework/app.h"
#include "shell/first_run_window.h"

namespace ostrel {

struct HubHealthAnswer {
    bool ok = false;
    std::string service;
    std::string version;
};

struct HubBuildSame {};
struct HubBuildInconclusive {
    std::string reason;
};
using HubBuildOutcome = std::variant<HubBuildSame, FirstRunMode::Mismatch, HubBuildInconclusive>;

// One GET of {hub}/api/health; the error is the probe's text.
asio::awaitable<std::expected<HubHealthAnswer, std::string>> probe_hub(std::string hub_url);
// Compares this build's commit with the hub's; never fails.
asio::awaitable<HubBuildOutcome> check_build(std::string hub_url);
// Lets the hub's web UI in the main windows call the web-UI commands.
Result<void> grant_hub_origin(const framework::AppHandle& app, const std::string& hub_url);
// Announces this server's hub on the local network; logs its own failure.
void advertise_hub(const framework::AppHandle& app, std::uint16_t port);

}  // namespace ostrel
