/*
 * Collects the hubs a client could join from two sources and merges them. An mDNS browse of the
 * hub service type turns each resolved service into an http URL. One run of the tailscale tool
 * then yields its tagged, online peers, each on port 8000. Local entries come first, so when both
 * sources give the same address, the merge keeps the local-network entry. A source whose step
 * fails adds nothing, and no error is raised.
 */
#include "boot/hub_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "boot/mdns_announcement.h"
#include "sidecars/socket_folder.h"

namespace ostrel {
namespace {

using framework::MdnsAddress;
using framework::MdnsBrowseEvent;

// The tailnet's hubs listen on the default API port.
constexpr int kTailnetHubPort = 8000;

// True when stat succeeds, meaning the entry exists and every folder above it can be searched;
// file permissions are not checked.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<std::string> local_hub_address(const framework::MdnsResolvedService& service) {
    const MdnsAddress* chosen = nullptr;
    for (const MdnsAddress& address : service.addresses) {
        // An IPv6 link-local address means nothing without its interface, which a URL cannot carry.
        if (address.family == MdnsAddress::Family::V6 && address.is_link_local()) continue;
        if (address.family == MdnsAddress::Family::V4) {
            chosen = &address;
            break;
        }
        if (chosen == nullptr) chosen = &address;
    }
    if (chosen == nullptr) return std::nullopt;
    // Brackets keep the colons of an IPv6 address apart from the port separator.
    if (chosen->family == MdnsAddress::Family::V6) return fmt::format("http://[{}]:{}", chosen->text, service.port);
    return fmt::format("http://{}:{}", chosen->text, service.port);
}

std::vector<DiscoveredHub> browse_local_hubs(framework::Mdns& mdns, const DiscoveryTimings& timings) {
    std::vector<DiscoveredHub> hubs;
    auto querier = mdns.start_querier();
    // A querier or browse that cannot start gives an empty list, not an error.
    if (!querier) return hubs;
    auto browse = (*querier)->browse(kHubServiceType);
    if (!browse) return hubs;
    const auto deadline = timings.now() + timings.browse_cap;
    // The deadline is checked only before each wait, so the last wait can run up to one quiet gap
    // past the cap.
    while (timings.now() < deadline) {
        auto event = (*browse)->next_event(timings.quiet_gap);
        // No event within the quiet gap, or the end of the browse, stops early.
        if (!event) break;
        // A service resolved more than once is pushed each time; merge_by_address drops the
        // repeats later.
        if (event->kind != MdnsBrowseEvent::Kind::ServiceResolved || !event->resolved) continue;
        if (auto address = local_hub_address(*event->resolved)) {
            hubs.push_back({event->resolved->host_name, std::move(*address), std::string(kViaLocalNetwork)});
        }
    }
    (*querier)->shutdown();
    return hubs;
}

std::vector<DiscoveredHub> tailnet_hubs_from_status(std::string_view status_json) {
    std::vector<DiscoveredHub> hubs;
    // Objects read into sorted maps: the peers come out in the byte order of their keys, and of a key given
    // twice the later value counts.
    const auto status = nlohmann::json::parse(status_json, nullptr, false);
    // Parsing with exceptions off turns malformed JSON into a discarded value instead of throwing.
    if (status.is_discarded() || !status.is_object()) return hubs;
    const auto peers = status.find("Peer");
    if (peers == status.end() || !peers->is_object()) return hubs;
    for (const auto& [key, peer] : peers->items()) {
        if (!peer.is_object()) continue;
        const auto tags = peer.find("Tags");
        if (tags == peer.end() || !tags->is_array()) continue;
        const bool tagged = std::any_of(tags->begin(), tags->end(), [](const nlohmann::json& tag) {
            return tag.is_string() && tag.get_ref<const std::string&>() == kHubTailnetTag;
        });
        if (!tagged) continue;
        const auto dns_name = peer.find("DNSName");
        const auto online = peer.find("Online");
        if (dns_name == peer.end() || !dns_name->is_string()) continue;
        // Online must be a JSON boolean that is true; a missing value or the string "true" skips
        // the peer.
        if (online == peer.end() || !online->is_boolean() || !online->get<bool>()) continue;
        const std::string& name = dns_name->get_ref<const std::string&>();
        std::string_view host = name;
        while (host.ends_with('.')) host.remove_suffix(1);
        hubs.push_back({name, fmt::format("http://{}:{}", host, kTailnetHubPort), std::string(kViaTailscale)});
    }
    return hubs;
}

std::vector<DiscoveredHub> query_tailnet_hubs(const std::filesystem::path& binaries, const std::filesystem::path& data,
                                              std::chrono::milliseconds time_limit) {
    const auto tool = binaries / "tailscale";
    const auto socket = sidecars::tailscaled_socket_path(data);
    // A socket in a folder of another account would answer for a daemon that is not ours.
    if (!metadata_readable(tool) || !sidecars::tailscaled_socket_folder_is_ours(data) || !metadata_readable(socket)) {
        return {};
    }
    process::Command command;
    command.program = tool;
    // The socket is passed explicitly, so the tool talks to the daemon in this data folder.
    command.args = {"--socket", socket.string(), "status", "--json"};
    // With stdin null, the tool cannot wait for input; only the time limit bounds its run.
    command.stdin_mode = process::Stdio::Null;
    command.stdout_mode = process::Stdio::Capture;
    command.stderr_mode = process::Stdio::Capture;
    auto output = process::run(command, time_limit);
    // A failed start, a time-out or a non-zero exit all count as no answer.
    if (!output || output->timed_out || !output->status.success()) return {};
    return tailnet_hubs_from_status(output->stdout_text);
}

std::vector<DiscoveredHub> merge_by_address(std::vector<DiscoveredHub> entries) {
    std::vector<DiscoveredHub> kept;
    for (auto& entry : entries) {
        const bool seen = std::any_of(kept.begin(), kept.end(),
                                      [&](const DiscoveredHub& earlier) { return earlier.address == entry.address; });
        if (!seen) kept.push_back(std::move(entry));
    }
    return kept;
}

std::vector<DiscoveredHub> discover_hubs(framework::Mdns& mdns, const std::filesystem::path& binaries,
                                         const std::filesystem::path& data, DiscoveryTimings timings) {
    std::vector<DiscoveredHub> entries = browse_local_hubs(mdns, timings);
    // Local entries are added first, so the merge prefers them over tailnet entries with the same
    // address.
    for (auto& hub : query_tailnet_hubs(binaries, data, timings.status_time_limit)) entries.push_back(std::move(hub));
    return merge_by_address(std::move(entries));
}

}  // namespace ostrel
