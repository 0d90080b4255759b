#pragma once
// Stopping one manager's services: PostgreSQL through pg_ctl, every other service's process group by TERM, a
// grace period, then KILL.

#include "sidecars/manager.h"

namespace ostrel::sidecars {

// Blocks until every child has been dealt with; fails on nothing. The caller holds the slot's lock.
void stop_all_sidecars(SidecarManager& manager);

}  // namespace ostrel::sidecars
