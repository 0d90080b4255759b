#pragma once
// A server's embedded database and API: initdb on first start, then PostgreSQL, the wait for its connections,
// createdb, and hub-api. Both phases run on the boot thread with the sidecar slot locked.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "sidecars/manager.h"
#include "sidecars/timings.h"

namespace ostrel::sidecars {

// Creates the cluster in `pgdata` unless `PG_VERSION` marks one; nothing on a client or with an external database.
// The cluster takes password authentication only, with the password kept in the data folder.
Result<void> init_postgres_cluster(SidecarManager& manager);

// Starts Postgres (unless the database is external), waits for its connections, runs createdb, then starts
// HubApi. Only records that started are appended; any failure is the phase's error.
Result<void> start_boot_gating_sidecars(SidecarManager& manager, PostgresAcceptTimings timings = {});

// Connects to 127.0.0.1:port until it accepts, or fails with "postgres never accepted connections on {}".
Result<void> wait_for_postgres_accept(std::uint16_t port, PostgresAcceptTimings timings = {});

// createdb keelbay_v2; a database that already exists is success. A server still starting up is asked again
// every `timings.pause` until `timings.budget` has passed.
Result<void> create_hub_database(const SidecarManager& manager, PostgresAcceptTimings timings = {});

}  // namespace ostrel::sidecars
