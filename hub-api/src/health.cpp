#include "health.h"

#include <nlohmann/json.hpp>

#include "base/hostname.h"
#include "build_stamp.h"

namespace ostrel::hub {

std::string health_body(bool ok) {
    nlohmann::ordered_json body;
    body["ok"] = ok;
    body["service"] = kServiceName;
    body["version"] = OSTREL_HUB_VERSION;
    return body.dump();
}

std::string version_body() {
    nlohmann::ordered_json body;
    body["commit"] = ostrel::build::kCommit;
    body["branch"] = ostrel::build::kBranch;
    return body.dump();
}

std::string hub_info_body() {
    nlohmann::ordered_json body;
    // Host names are not always valid UTF-8; replace rather than fail the page.
    body["name"] = host_name().value_or("hub");
    body["service"] = kServiceName;
    body["version"] = OSTREL_HUB_VERSION;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> ping_database(PgPool& pool) {
    return pool.run([](PgConnection& conn) -> Result<void> {
        TRY(conn.exec("SELECT 1"));
        return {};
    });
}

}  // namespace ostrel::hub
