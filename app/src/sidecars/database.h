#pragma once
// A server's embedded database and API: initdb on first start, then PostgreSQL (taken over first when its
// authentication is not ours), the wait until it is ready, the hub's database, and hub-api. Both phases run on the
// boot thread with the sidecar slot locked.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "sidecars/manager.h"
#include "sidecars/timings.h"

namespace ostrel::sidecars {

// Creates the cluster in `pgdata` unless `PG_VERSION` marks one; nothing on a client or with an external database.
// The cluster takes password authentication only, with the password kept in the data folder.
Result<void> init_postgres_cluster(SidecarManager& manager);

// Starts Postgres (unless the database is external) with our authentication and its private socket, first taking
// over a cluster whose password or rules are not ours; waits until it is ready, makes the hub's database when it
// is missing, then starts HubApi. Only records that started are appended; any failure is the phase's error. The wait
// and createdb share one budget (`timings.budget`), and both end at once when a stop raises the manager's `shutdown`.
Result<void> start_boot_gating_sidecars(SidecarManager& manager, PostgresAcceptTimings timings = {});

// Waits until postmaster.pid of the cluster names `pid` as a postmaster that is ready for sessions, reading the
// file every `timings.ready_poll`: no connection is made, so a server still starting refuses none, and nothing
// that merely accepts on the port counts. Fails with "postgres never accepted connections on {}" once `deadline`
// has passed. `exited`, when given, tells between reads whether the server's process has ended (with the text of
// its exit): then the wait fails at once, with what most likely stopped it (the port held by another program
// when `listens_on_tcp`, a cluster of another major version, or else the server's own messages) and what to do.
// So it does when `stop` is set.
Result<void> wait_for_postgres_ready(const std::filesystem::path& bin_dir, const std::filesystem::path& data_dir,
                                     pid_t pid, Clock::time_point deadline, PostgresAcceptTimings timings = {},
                                     const std::function<std::optional<std::string>()>& exited = {},
                                     bool listens_on_tcp = true, const std::atomic<bool>* stop = nullptr);

// The hub's database: asked for over the private socket first, created by createdb only when missing (or when
// the question found no answer, so that createdb's own error is the one reported).
Result<void> ensure_hub_database(const SidecarManager& manager, const std::string& password, Clock::time_point deadline,
                                 PostgresAcceptTimings timings = {});

// createdb keelbay_v2; a database that already exists is success. A server still starting up is asked again
// every `timings.pause` until `deadline`, and each run is stopped when the time up to `deadline` runs out (a
// run always gets at least a second).
Result<void> create_hub_database(const SidecarManager& manager, Clock::time_point deadline,
                                 PostgresAcceptTimings timings = {});

}  // namespace ostrel::sidecars
