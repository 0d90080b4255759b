#include "health.h"

#include <array>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "build_stamp.h"

namespace ostrel::hub {
namespace {

std::string host_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "hub";
    return std::string(name.data());
}

}  // namespace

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
    body["name"] = host_name();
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
