#include "shell/first_run_tasks.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "boot/hub_discovery.h"
#include "boot/hub_probes.h"
#include "records/hub_address.h"
#include "shell/updater.h"

namespace ostrel {
namespace {

auto logger() {
    return log::get("keel_bay_v2");
}

// Keys in the order the page reads them; names from the network that are not valid UTF-8 keep U+FFFD in place of
// their bad bytes instead of failing the whole answer.
framework::JsonText discovered_hubs_json_text(const std::vector<DiscoveredHub>& hubs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& hub : hubs) list.push_back({{"name", hub.name}, {"address", hub.address}, {"via", hub.via}});
    return framework::JsonText(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

asio::awaitable<Result<framework::Answer>> discover_hubs_for_first_run(framework::AppHandle app) {
    auto resource_dir = app.resource_dir();
    if (!resource_dir) {
        logger()->warn("resource dir unavailable for discovery: {}", resource_dir.error().full_text());
        co_return framework::Answer(framework::JsonText("[]"));
    }
    auto search = [app, binaries = *resource_dir / "binaries", data = app_data_dir()] {
        return discover_hubs(app.mdns(), binaries, data);
    };
    std::vector<DiscoveredHub> hubs;
    try {
        hubs = co_await app.runtime().run_blocking(std::move(search));
    } catch (...) {
        // A search that ended abnormally found nothing; the page offers the address field instead.
        co_return framework::Answer(framework::JsonText("[]"));
    }
    co_return framework::Answer(discovered_hubs_json_text(hubs));
}

asio::awaitable<Result<framework::Answer>> probe_hub_for_first_run(framework::AppHandle app, std::string url) {
    (void)app;
    auto normalized = normalize_hub_address(url);
    if (!normalized) co_return fail(std::move(normalized.error()));
    auto health = co_await probe_hub_health(*normalized);
    if (!health) co_return fail(std::move(health.error()));
    if (!health->ok) co_return failf("{} answered but reported itself unhealthy", *normalized);
    // A JSON object keeps its keys sorted: "service", "url", "version".
    nlohmann::json answer = nlohmann::json::object();
    answer["service"] = std::move(health->service);
    answer["url"] = std::move(*normalized);
    answer["version"] = std::move(health->version);
    co_return framework::Answer(std::move(answer));
}

asio::awaitable<Result<framework::Answer>> check_update_for_first_run(framework::AppHandle app) {
    auto check = co_await check_feed(app);
    if (!check) co_return std::unexpected(std::move(check.error()));
    // A feed that could not be asked is not "no update yet": the page shows this text as the check's failure.
    if (check->failure) co_return failf("could not check for an update: {}", *check->failure);
    // Not awaited: the page has its answer while the package downloads.
    if (check->status.available) app.runtime().spawn(first_run_update_install(app));
    co_return framework::Answer(check->status.available);
}

}  // namespace ostrel
