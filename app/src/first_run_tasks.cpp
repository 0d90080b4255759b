/*
 * Coroutine handlers for the first-run page. One takes a typed hub address, normalises it, probes
 * its health and answers an object with the hub's service, canonical url and version. The other
 * checks for an update, answers whether one is available, and when it is, starts the install in
 * the background.
 */
#include "first_run_tasks.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "hub_address.h"
#include "hubcheck.h"
#include "updater.h"

namespace ostrel {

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
    auto status = co_await check_for_update(app);
    // The update check's error is passed on as it is, not wrapped in another message.
    if (!status) co_return std::unexpected(std::move(status.error()));
    // Not awaited: the page has its answer while the package downloads.
    if (status->available) app.runtime().spawn(first_run_update_install(app));
    co_return framework::Answer(status->available);
}

}  // namespace ostrel
