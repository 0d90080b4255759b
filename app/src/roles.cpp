/*
 * Reads, writes and names the machine's role choice, stored as JSON in role.json inside the
 * KeelTwo folder of the application-support directory. Parsing goes through a static field table
 * that requires role, hub_api_url and api_port and allows external_db_url to be missing.
 * Formatting writes the same four keys. load_role_config turns every failure into no config at
 * all. write_role_config carries the stored external_db_url over into the new file, then replaces
 * the file atomically.
 */
#include "roles.h"

#include <vector>

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/paths.h"

namespace ostrel {
namespace {

// Accepts only the two lowercase words; anything else, e.g. "Server", fails with a message that
// names both accepted words.
Result<Role> read_role(const json::Value& value) {
    std::string word = TRY(json::read_string(value));
    if (auto role = role_from_word(word)) {
        return *role;
    }
    return failf("unknown variant `{}`, expected `server` or `client`", word);
}

const std::vector<json::Field<RoleConfig>>& role_config_fields() {
    // Built on the first call and reused by every parse after it.
    static const std::vector<json::Field<RoleConfig>> fields = {
        json::required("role", &RoleConfig::role, read_role),
        json::required("hub_api_url", &RoleConfig::hub_api_url, json::read_string),
        json::required("api_port", &RoleConfig::api_port, json::read_integer<std::uint16_t>),
        json::optional("external_db_url", &RoleConfig::external_db_url, json::read_string),
    };
    return fields;
}

}  // namespace

std::string_view role_word(Role role) {
    // Any role other than Client gives "server"; role_from_word maps both words back, so the two
    // functions round-trip.
    return role == Role::Client ? "client" : "server";
}

std::optional<Role> role_from_word(std::string_view word) {
    if (word == "server") return Role::Server;
    if (word == "client") return Role::Client;
    return std::nullopt;
}

std::string_view role_name(Role role) {
    return role == Role::Client ? "Client" : "Server";
}

// Port 8000 is both the hub's port in the URL and the local API port, and there is no external
// database.
RoleConfig default_role_config() {
    return RoleConfig{Role::Server, "http://127.0.0.1:8000", 8000, std::nullopt};
}

Result<std::filesystem::path> role_config_path() {
    std::filesystem::path support = TRY(app_support_dir());
    return support / "KeelTwo" / "role.json";
}

Result<RoleConfig> parse_role_config(std::string_view text) {
    return json::parse_record(text, role_config_fields());
}

std::string format_role_config(const RoleConfig& config) {
    // An absent URL is written as an explicit null rather than left out, so the file always
    // carries all four keys.
    json::Value external = config.external_db_url ? json::Value::string(*config.external_db_url) : json::Value::null();
    return json::write_pretty(json::Value::object({
        {"role", json::Value::string(std::string(role_word(config.role)))},
        {"hub_api_url", json::Value::string(config.hub_api_url)},
        {"api_port", json::Value::unsigned_integer(config.api_port)},
        {"external_db_url", std::move(external)},
    }));
}

// A missing folder, an unreadable file and bad JSON all read the same as no stored role.
std::optional<RoleConfig> load_role_config() {
    auto path = role_config_path();
    if (!path) return std::nullopt;
    auto text = read_whole_file(*path);
    if (!text) return std::nullopt;
    auto config = parse_role_config(*text);
    if (!config) return std::nullopt;
    return std::move(*config);
}

Result<void> write_role_config(std::string_view role, std::string_view hub_api_url, std::uint16_t api_port) {
    auto parsed_role = role_from_word(role);
    if (!parsed_role) {
        return failf("unknown role: {}", role);
    }
    // external_db_url is not a parameter, so it is taken from the current file; with no readable
    // file it stays absent.
    std::optional<std::string> external_db_url;
    if (auto current = load_role_config()) {
        external_db_url = std::move(current->external_db_url);
    }
    RoleConfig config{*parsed_role, std::string(hub_api_url), api_port, std::move(external_db_url)};

    std::filesystem::path path = TRY(role_config_path());
    // Creates the KeelTwo folder if it is missing before writing into it.
    TRY(create_dir_all(path.parent_path(), 0777));
    // Replaced atomically rather than truncated and rewritten in place, so that a crash mid-write leaves the old
    // role rather than a file that reads as "no role chosen".
    if (!write_file_atomically(path, format_role_config(config), 0666)) {
        return fail("writing role.json");
    }
    return {};
}

}  // namespace ostrel
