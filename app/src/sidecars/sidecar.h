#pragma once
// One supervised local service ("sidecar"): its kind, its state and the running child process.
//
// Each record is created once and shared by reference between the manager's list and the copies that the
// supervision task, the readiness wait and the health readers hold; it is reached only through its own lock.
// Lock order: the sidecar slot first, then at most one record at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lock.h"
#include "base/process.h"

namespace ostrel::sidecars {

enum class SidecarKind : std::uint8_t { HubApi = 0, Postgres = 1, NodeAgent = 2, Tailscaled = 3, Syncthing = 4 };

// "HubApi", "Postgres", ...: what messages write for the kind and the `kind` of a health entry.
std::string_view kind_name(SidecarKind kind);
// The executable's file name ("hub-api", "postgres", "keelbay-v2-agent", "tailscaled", "syncthing").
std::string_view process_name(SidecarKind kind);
// PostgreSQL and hub-api hold the boot until they answer.
bool is_boot_gating(SidecarKind kind);

enum class SidecarState : std::uint8_t { Running = 0, NotStarted = 1, Failed = 2 };

// "running", "not-started", "failed".
std::string_view state_text(SidecarState state);

using Clock = std::chrono::steady_clock;

struct Sidecar {
    SidecarKind kind = SidecarKind::HubApi;
    SidecarState state = SidecarState::Running;
    std::optional<process::Child> child;  // leads its own process group
    std::uint64_t start_time = 0;         // the child's, in clock ticks since boot; 0 when it could not be read
    std::optional<Clock::time_point> started_at;
    std::optional<Clock::time_point> restart_at;
    std::uint64_t backoff_secs = 1;
    std::uint32_t quick_exits = 0;
    std::string db_url;
    std::string pairing_code;
    std::string api_url;
    std::string detail;
    // Postgres: the cluster, whose postmaster.pid says when the server is ready.
    std::filesystem::path pgdata;
};

using SidecarRef = std::shared_ptr<PoisonMutex<Sidecar>>;
using SidecarList = std::vector<SidecarRef>;

inline SidecarRef share_sidecar(Sidecar sidecar) {
    return std::make_shared<PoisonMutex<Sidecar>>(std::move(sidecar));
}

// Another reference to each of the same records, in the same order: a copy always sees current state.
inline SidecarList clone_sidecar_list(const SidecarList& list) {
    return list;
}

}  // namespace ostrel::sidecars
