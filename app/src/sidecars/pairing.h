#pragma once
// The node agent's pairing with the hub, and the last sidecar phase of the boot: pair, start the node agent,
// Tailscale and Syncthing, and send the health event.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "sidecars/manager.h"
#include "sidecars/timings.h"

namespace ostrel::sidecars {

// Takes the pending pairing code of a client out of its slot (leaving it empty); none when there is none or its
// lock is poisoned. Called with the sidecar slot held.
using PendingPairingCodeTaker = std::function<std::optional<std::string>()>;

// config.json is readable JSON text whose "hub_url", "node_id" and "node_token" are non-empty strings.
bool agent_config_is_paired(const std::filesystem::path& config_path);
// The "hub_url" of a complete config.json (see above); none when the agent is not paired at all.
std::optional<std::string> agent_config_hub(const std::filesystem::path& config_path);
// Whether two hub URLs name the same hub: compared as parsed URLs (case, default port and a trailing "/" aside),
// or as text when either does not parse.
bool same_hub_url(std::string_view a, std::string_view b);

// Registers the node agent with its hub unless it is paired with that hub already; a configuration that names
// another hub (the node was pointed elsewhere) counts as not paired. The error's full text becomes the agent's
// detail. The pairing code reaches `register` through its environment, never its command line, where every local
// user could read it. The run is cut short after `time_limit`.
Result<void> pair_node_agent(const SidecarManager& manager, const PendingPairingCodeTaker& take_pending_code,
                             std::chrono::milliseconds time_limit = kRegisterTimeLimit);

// The node-agent phase with the slot locked throughout: pairing, NodeAgent (or its NotStarted record),
// Tailscaled, Syncthing, then the health event.
Result<void> start_node_services(SidecarManagerSlot* slot, const PendingPairingCodeTaker& take_pending_code,
                                 std::chrono::milliseconds register_time_limit = kRegisterTimeLimit);

}  // namespace ostrel::sidecars
