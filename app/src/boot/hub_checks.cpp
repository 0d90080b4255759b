/*
 * Thin boot-facing wrappers over the hub probes, the hub-origin grant and the mDNS announcement:
 * each forwards to its module, and the two probes also turn their results into the boot's own
 * types.
 */
#include "boot/hub_checks.h"

#include <utility>

#include "boot/hub_origin_grant.h"
#include "boot/hub_probes.h"
#include "boot/mdns_announcement.h"

namespace ostrel {

asio::awaitable<std::expected<HubHealthAnswer, std::string>> probe_hub(std::string hub_url) {
    auto health = co_await probe_hub_health(std::move(hub_url));
    if (!health) co_return std::unexpected(std::move(health.error()));
    // Copies `ok` and moves the service and version texts into the boot's answer; an error passes
    // through as the probe's text.
    co_return HubHealthAnswer{health->ok, std::move(health->service), std::move(health->version)};
}

asio::awaitable<HubBuildOutcome> check_build(std::string hub_url) {
    auto check = co_await check_hub_build(std::move(hub_url));
    // The probe's Mismatch fields map one to one, in the same order, onto the first-run window's
    // Mismatch.
    if (auto* mismatch = std::get_if<BuildCheck::Mismatch>(&check.value)) {
        co_return FirstRunMode::Mismatch{std::move(mismatch->app_commit), std::move(mismatch->hub_commit),
                                         std::move(mismatch->hub_branch), std::move(mismatch->hub_url)};
    }
    if (auto* inconclusive = std::get_if<BuildCheck::Inconclusive>(&check.value)) {
        co_return HubBuildInconclusive{std::move(inconclusive->reason)};
    }
    // Only Same is left once Mismatch and Inconclusive are handled.
    co_return HubBuildSame{};
}

Result<void> grant_hub_origin(const framework::AppHandle& app, const std::string& hub_url) {
    return grant_updater_to_hub_origin(app, hub_url);
}

// Goes through the AppHandle overload, which uses the process-wide responder slot, so a second
// call does not announce again.
void advertise_hub(const framework::AppHandle& app, std::uint16_t port) {
    advertise_hub_mdns(app, port);
}

}  // namespace ostrel
