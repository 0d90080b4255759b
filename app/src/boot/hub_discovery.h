#pragma once
// Finds the hubs a new client could join, for the first-run window's hub list: first on the local network, by
// browsing mDNS for the hub service a server announces, then on the tailnet, by asking the `tailscale` tool for
// the peers that carry the hub tag. Discovery never fails and logs nothing: a source that cannot be used simply
// contributes no hubs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/mdns.h"

namespace ostrel {

struct DiscoveredHub {
    std::string name;
    std::string address;
    std::string via;  // "Local network" or "Tailscale"
    friend bool operator==(const DiscoveredHub&, const DiscoveredHub&) = default;
};

inline constexpr std::string_view kViaLocalNetwork = "Local network";
inline constexpr std::string_view kViaTailscale = "Tailscale";
inline constexpr std::string_view kHubTailnetTag = "tag:keelbay-v2";

struct DiscoveryTimings {
    // No new wait starts once this much time has passed since the browse began.
    std::chrono::milliseconds browse_cap{std::chrono::seconds(5)};
    // The browse ends at the first gap this long without an event.
    std::chrono::milliseconds quiet_gap{std::chrono::milliseconds(200)};
    // A `tailscale status` still running after this long is killed and counts as no answer.
    std::chrono::milliseconds status_time_limit{std::chrono::seconds(5)};
    // What the browse cap is measured with: a test that counts the events taken before the cap gives its own
    // clock, so that the count does not depend on how fast each event came.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Blocks the calling thread: up to about the browse cap plus one quiet gap, then one run of the tool.
// `binaries` is the resource folder's binaries folder, `data` the data folder.
std::vector<DiscoveredHub> discover_hubs(framework::Mdns& mdns, const std::filesystem::path& binaries,
                                         const std::filesystem::path& data, DiscoveryTimings timings = {});

// ---- the steps, on their own ----------------------------------------------------------------------------------

// "http://ADDRESS:PORT" for a resolved service: an IPv4 address when it has one, else an IPv6 address in
// brackets; IPv6 link-local addresses are skipped (a URL cannot carry their interface). None without a usable
// address.
std::optional<std::string> local_hub_address(const framework::MdnsResolvedService& service);

// The local entries of one browse, in the order of their resolutions.
std::vector<DiscoveredHub> browse_local_hubs(framework::Mdns& mdns, const DiscoveryTimings& timings);

// The tailnet entries in the output of `tailscale status --json`: tagged, online peers in the byte order of their
// keys. Anything unreadable gives none.
std::vector<DiscoveredHub> tailnet_hubs_from_status(std::string_view status_json);

// Runs `tailscale --socket … status --json` from the binaries folder against the daemon's socket in the data
// folder; none when either is missing or the tool does not end with status 0 in time.
std::vector<DiscoveredHub> query_tailnet_hubs(const std::filesystem::path& binaries, const std::filesystem::path& data,
                                              std::chrono::milliseconds time_limit);

// Keeps the first entry of each address.
std::vector<DiscoveredHub> merge_by_address(std::vector<DiscoveredHub> entries);

}  // namespace ostrel
