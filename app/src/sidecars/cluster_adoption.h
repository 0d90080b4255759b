#pragma once
// Taking over an embedded cluster whose authentication is not ours: one without its stored password (the file
// lost, or never made), or one made with other rules in pg_hba.conf (trust, by hand or by an older build). Its
// data stays; it gets our authentication and a new password, which is stored before it is set.

#include <optional>
#include <string>

#include "base/error.h"
#include "sidecars/manager.h"
#include "sidecars/timings.h"

namespace ostrel::sidecars {

// Why the cluster in the data folder must be taken over before a normal start; none when its password file and
// its pg_hba.conf are ours.
std::optional<std::string> adoption_reason(const std::filesystem::path& data_dir);

// Starts the cluster with no TCP listener and only its private socket open, without a password there; gives the
// role keelbay_v2 a new random password, stored first in the password file (0600); stops the cluster again. A
// cluster that cannot be taken over (another role owns it, another major version, damage) fails with what to do;
// the data is never touched. The private socket folder must be prepared.
Result<void> adopt_cluster(const SidecarManager& manager, const std::string& reason,
                           PostgresAcceptTimings timings = {});

}  // namespace ostrel::sidecars
