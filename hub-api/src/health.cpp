#include "health.h"

#include <nlohmann/json.hpp>

#include "base/hostname.h"
#include "build_stamp.h"

namespace ostrel::hub {

namespace {

std::string health_text(bool ok) {
    nlohmann::ordered_json body;
    body["ok"] = ok;
    body["service"] = kServiceName;
    body["version"] = OSTREL_HUB_VERSION;
    return body.dump();
}

}  // namespace

// Both bodies never change while the server runs: written once, not on every request.
const std::string& health_body(bool ok) {
    static const std::string healthy = health_text(true);
    static const std::string unhealthy = health_text(false);
    return ok ? healthy : unhealthy;
}

const std::string& version_body() {
    static const std::string text = [] {
        nlohmann::ordered_json body;
        body["commit"] = ostrel::build::kCommit;
        body["branch"] = ostrel::build::kBranch;
        return body.dump();
    }();
    return text;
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
