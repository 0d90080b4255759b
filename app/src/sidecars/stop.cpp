#include "sidecars/stop.h"

#include <signal.h>

#include "base/log.h"
#include "sidecars/launch.h"
#include "sidecars/leftovers.h"

namespace ostrel::sidecars {

namespace {

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

// Signals a whole process group through the system's kill tool; its failure is ignored.
void kill_group(std::string_view signal_flag, pid_t group) {
    process::Command command{.program = "/bin/kill",
                             .args = {std::string(signal_flag), "--", fmt::format("-{}", group)}};
    (void)process::run(command);
}

void stop_embedded_postgres(const SidecarManager& manager) {
    process::Command command{.program = postgres_bin_dir(manager.bin_dir) / "pg_ctl",
                             .args = {"stop", "-D", (manager.data_dir / "pgdata").native(), "-m", "fast", "-t", "20"},
                             .env = postgres_tool_env(manager.data_dir)};
    (void)process::run(command);
}

void stop_child(SidecarKind kind, process::Child child, const StopTimings& timings) {
    if (const auto& known = child.exit_status()) {
        // Collected before this stop began: its id may already name an unrelated process group, so the group
        // gets no signal.
        logger()->info("sidecar {} stopped ({})", kind_name(kind), known->to_string());
        return;
    }
    auto group = child.pid();
    kill_group("-TERM", group);
    auto deadline = Clock::now() + (kind == SidecarKind::HubApi ? timings.hub_api_grace : timings.other_grace);
    while (true) {
        // The exit is looked at without reaping, so the group id stays ours until the final KILL has gone out.
        auto exited = child.peek_exit();
        if (exited && *exited) {
            logger()->info("sidecar {} stopped ({})", kind_name(kind), (*exited)->to_string());
            kill_group("-KILL", group);
            (void)child.wait();
            return;
        }
        auto now = Clock::now();
        if (!exited || now >= deadline) {
            break;
        }
        // Wakes the moment the child exits; otherwise looks again after one check interval at most.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        (void)child.wait_exit_for(std::min(timings.check_interval, left));
    }
    logger()->warn("sidecar {} did not exit on SIGTERM — SIGKILL (group)", kind_name(kind));
    kill_group("-KILL", group);
    (void)child.signal(SIGKILL);
    (void)child.wait();
}

}  // namespace

void stop_all_sidecars(SidecarManager& manager) {
    manager.shutdown->store(true, std::memory_order_release);
    for (auto it = manager.sidecars.rbegin(); it != manager.sidecars.rend(); ++it) {
        auto guard = (*it)->lock();
        if (guard.poisoned()) {
            continue;
        }
        if (guard->kind == SidecarKind::Postgres) {
            stop_embedded_postgres(manager);
        }
        std::optional<process::Child> child = std::exchange(guard->child, std::nullopt);
        if (!child) {
            continue;
        }
        const pid_t pid = child->pid();
        stop_child(guard->kind, std::move(*child), manager.stop_timings);
        // Stopped: its entry must not outlive it, or a later launch could take whoever gets the id for it.
        forget_service_group(manager.data_dir, guard->kind, pid);
    }
}

}  // namespace ostrel::sidecars
