#pragma once
// The bodies of the hub's self-description routes: GET /api/health (HubHealth: ok, service, version, in that
// order) and GET /api/version (HubBuild: the commit and branch this server was built from).

#include <string>

#include "base/error.h"
#include "pg.h"

namespace ostrel::hub {

inline constexpr const char* kServiceName = "hub-api";

const std::string& health_body(bool ok);
const std::string& version_body();
// {"name": the host's name, "service", "version"}: what the web UI shows as the hub's name.
std::string hub_info_body();

// One round trip to the database.
Result<void> ping_database(PgPool& pool);

}  // namespace ostrel::hub
