/*
 * Fixed texts for each sidecar kind and state, used in messages, health entries and as executable
 * file names, and the rule for which kinds hold the boot.
 */
#include "sidecars/sidecar.h"

namespace ostrel::sidecars {

std::string_view kind_name(SidecarKind kind) {
    switch (kind) {
        case SidecarKind::HubApi:
            return "HubApi";
        case SidecarKind::Postgres:
            return "Postgres";
        case SidecarKind::NodeAgent:
            return "NodeAgent";
        case SidecarKind::Tailscaled:
            return "Tailscaled";
        case SidecarKind::Syncthing:
            return "Syncthing";
    }
    // Reached only for a value outside the five enumerators, such as one cast from the integer 7;
    // each named kind returns inside the switch.
    return "Unknown";
}

std::string_view process_name(SidecarKind kind) {
    switch (kind) {
        case SidecarKind::HubApi:
            return "hub-api";
        case SidecarKind::Postgres:
            return "postgres";
        case SidecarKind::NodeAgent:
            return "keelbay-v2-agent";
        case SidecarKind::Tailscaled:
            return "tailscaled";
        case SidecarKind::Syncthing:
            return "syncthing";
    }
    return "unknown";
}

bool is_boot_gating(SidecarKind kind) {
    // Only HubApi and Postgres; NodeAgent, Tailscaled and Syncthing return false.
    return kind == SidecarKind::HubApi || kind == SidecarKind::Postgres;
}

std::string_view state_text(SidecarState state) {
    switch (state) {
        case SidecarState::Running:
            return "running";
        case SidecarState::NotStarted:
            return "not-started";
        case SidecarState::Failed:
            return "failed";
    }
    return "unknown";
}

}  // namespace ostrel::sidecars
