#include "records/role_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/own_file.h"
#include "base/paths.h"

namespace ostrel {
namespace {

// Far above any record the writer produces; a file past it is no role file of ours.
constexpr std::size_t kLargestRoleFile = std::size_t{1} << 20;

Result<Role> read_role(const json::Value& value) {
    std::string word = TRY(json::read_string(value));
    if (auto role = role_from_word(word)) {
        return *role;
    }
    return failf("unknown variant `{}`, expected `server` or `client`", word);
}

const std::vector<json::Field<RoleConfig>>& role_config_fields() {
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
    json::Value external = config.external_db_url ? json::Value::string(*config.external_db_url) : json::Value::null();
    return json::write_pretty(json::Value::object({
        {"role", json::Value::string(std::string(role_word(config.role)))},
        {"hub_api_url", json::Value::string(config.hub_api_url)},
        {"api_port", json::Value::unsigned_integer(config.api_port)},
        {"external_db_url", std::move(external)},
    }));
}

std::optional<RoleConfig> load_role_config() {
    auto path = role_config_path();
    if (!path) return std::nullopt;
    auto text = read_own_file(*path, kLargestRoleFile);
    if (!text || !*text) return std::nullopt;
    auto config = parse_role_config(**text);
    if (!config) return std::nullopt;
    return std::move(*config);
}

Result<void> write_role_config(std::string_view role, std::string_view hub_api_url, std::uint16_t api_port) {
    auto parsed_role = role_from_word(role);
    if (!parsed_role) {
        return failf("unknown role: {}", role);
    }
    std::optional<std::string> external_db_url;
    if (auto current = load_role_config()) {
        external_db_url = std::move(current->external_db_url);
    }
    RoleConfig config{*parsed_role, std::string(hub_api_url), api_port, std::move(external_db_url)};

    std::filesystem::path path = TRY(role_config_path());
    TRY(create_data_dir(path.parent_path()));
    // Replaced atomically rather than truncated and rewritten in place, so that a crash mid-write leaves the old
    // role rather than a file that reads as "no role chosen". The external database URL carries its password:
    // owner-only, like every other secret of the data folder.
    if (!write_private_file_atomically(path, format_role_config(config))) {
        return fail("writing role.json");
    }
    return {};
}

std::optional<std::filesystem::path> tighten_exposed_role_file() {
    auto path = role_config_path();
    if (!path) return std::nullopt;
    // Only a file that passes the data folder's checks (a regular file of this account, within the bound) is
    // read and narrowed: anything else in its place reads as no role and is left alone.
    auto file = open_own_file(path->parent_path(), path->filename());
    if (!file || !*file || ((*file)->info.st_mode & 0077) == 0) return std::nullopt;
    auto text = read_open_file(**file, kLargestRoleFile);
    if (!text) return std::nullopt;
    auto config = parse_role_config(*text);
    if (!config || !config->external_db_url) return std::nullopt;
    if (::fchmod((*file)->fd.get(), 0600) != 0) return std::nullopt;
    return std::move(*path);
}

Result<void> remove_role_config() {
    const auto path = TRY(role_config_path());
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error) return {};  // no file, or none we may look at: nothing to remove
    if (std::filesystem::is_directory(status) || !std::filesystem::remove(path, error) || error) {
        return fail("removing role.json");
    }
    return {};
}

}  // namespace ostrel
