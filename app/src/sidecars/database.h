#pragma once
// A server's embedded database and API: initdb on first start, then PostgreSQL, the wait for its connections,
// createdb, and hub-api. Both phases run on the boot thread with the sidecar slot locked.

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

// Starts Postgres (unless the database is external), waits for its connections, runs createdb, then starts
// HubApi. Only records that started are appended; any failure is the phase's error. The wait and createdb share
// one budget (`timings.budget`), and both end at once when a stop raises the manager's `shutdown`.
Result<void> start_boot_gating_sidecars(SidecarManager& manager, PostgresAcceptTimings timings = {});

// Connects to 127.0.0.1:port until it accepts, or fails with "postgres never accepted connections on {}" once
// `deadline` has passed. `exited`, when given, tells between attempts whether the server's process has ended
// (with the text of its exit): then the wait fails at once instead of running out the budget. So it does when
// `stop` is set.
Result<void> wait_for_postgres_accept(std::uint16_t port, Clock::time_point deadline,
                                      PostgresAcceptTimings timings = {},
                                      const std::function<std::optional<std::string>()>& exited = {},
                                      const std::atomic<bool>* stop = nullptr);

// createdb keelbay_v2; a database that already exists is success. A server still starting up is asked again
// every `timings.pause` until `deadline`, and each run is stopped when the time up to `deadline` runs out (a
// run always gets at least a second).
Result<void> create_hub_database(const SidecarManager& manager, Clock::time_point deadline,
                                 PostgresAcceptTimings timings = {});

}  // namespace ostrel::sidecars
