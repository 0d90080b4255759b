/*
 * Decides whether the listener on an API port is the hub-api this application started, both for
 * the readiness wait (through a callable) and for the boot's later re-checks. Both paths share
 * prove: with no known hub-api process, any loopback listener counts as foreign; with one, the
 * platform's port owners compare the holder against that process. A foreign holder becomes an
 * error naming each holder; nothing listening gives false, which prove_api_port_ours turns into an
 * error of its own.
 */
#include "boot/api_port_proof.h"

#include <fmt/format.h>

namespace ostrel {

namespace {

// The error of a port held by someone else: each line names the port and, as far as it can be read, the holder.
ChainedError held_by_another(std::uint16_t port, const std::vector<framework::PortListener>& others) {
    std::string holders;
    for (const auto& listener : others) {
        // Holders are joined with "; ", so two foreign listeners read as one line with both
        // descriptions.
        if (!holders.empty()) holders += "; ";
        holders += framework::describe_listener(port, listener);
    }
    return ChainedError(
        fmt::format("{} — not the hub-api this application started; stop that program or free the "
                    "port, then start Ostrel again",
                    holders));
}

Result<bool> prove(const framework::PortOwners& owners, std::uint16_t port,
                   const std::optional<sidecars::ServiceProcess>& hub_api) {
    if (!hub_api) {
        // No child of ours runs: whatever listens is someone else's.
        auto listeners = TRY(owners.loopback_listeners(port));
        if (listeners.empty()) return false;
        return std::unexpected(held_by_another(port, listeners));
    }
    // The holder must match both the pid and the start time of the running hub-api, not the pid
    // alone.
    auto holding = TRY(owners.check_holder(port, {.pid = hub_api->pid, .start_stamp = hub_api->start_time}));
    switch (holding.state) {
        case framework::PortHolding::State::NothingListens:
            return false;
        case framework::PortHolding::State::HeldByProcess:
            return true;
        case framework::PortHolding::State::HeldByAnother:
            // HeldByAnother leaves the switch and falls through to the error below, built from
            // holding.others.
            break;
    }
    return std::unexpected(held_by_another(port, holding.others));
}

}  // namespace

sidecars::ApiPortProof api_port_proof(const framework::PortOwners& owners) {
    // The lambda captures owners by reference, so the PortOwners passed in must outlive the
    // returned proof.
    return [&owners](std::uint16_t port, std::optional<sidecars::ServiceProcess> hub_api) {
        return prove(owners, port, hub_api);
    };
}

Result<void> prove_api_port_ours(const framework::PortOwners& owners, sidecars::SidecarManagerSlot* slot,
                                 std::uint16_t port) {
    auto list = TRY(sidecars::sidecar_health_snapshot(slot));
    std::optional<sidecars::ServiceProcess> hub_api;
    for (const auto& record : list) {
        // Each record is locked only while its kind is read; a later HubApi record overwrites an
        // earlier one.
        auto guard = record->lock();
        if (guard->kind == sidecars::SidecarKind::HubApi) hub_api = sidecars::running_process(*guard);
    }
    // False here means nothing listens, which this re-check refuses, unlike the readiness proof
    // that returns it as a plain value.
    if (TRY(prove(owners, port, hub_api))) return {};
    return failf("nothing listens on port {}: hub-api stopped answering", port);
}

}  // namespace ostrel
