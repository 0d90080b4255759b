#include "boot_hub.h"

namespace ostrel {

// Provisional until the hub probes land: no probe answers, and the build check cannot compare.
asio::awaitable<std::expected<HubHealthAnswer, std::string>> probe_hub(std::string hub_url) {
    co_return std::unexpected(
        fmt::format("could not reach {}/api/health (hub probes are not available in this build)", hub_url));
}

asio::awaitable<HubBuildOutcome> check_build(std::string) {
    co_return HubBuildInconclusive{"this build carries no commit stamp (local/dev build)"};
}

Result<void> grant_hub_origin(const framework::AppHandle&, const std::string&) {
    return {};
}

void advertise_hub(const framework::AppHandle&, std::uint16_t) {}

}  // namespace ostrel
