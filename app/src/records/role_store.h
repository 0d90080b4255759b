#pragma once
// The role store: this Mac's role (hub server or client of a hub), kept in role.json in the data folder.
//
// Reading is tolerant by design: a missing, unreadable or malformed file simply means that no role has been
// chosen yet, and the first-run picker asks again. Writing replaces the whole file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace ostrel {

enum class Role : std::uint8_t { Server = 0, Client = 1 };

// The word used in role.json and in command arguments: "server" or "client".
std::string_view role_word(Role role);
// Only the two exact words; case matters and nothing is trimmed.
std::optional<Role> role_from_word(std::string_view word);

// The name used in log text: "Server" or "Client".
std::string_view role_name(Role role);
template <typename Out>
Out write_role_name(Role role, Out out) {
    std::string_view name = role_name(role);
    return std::copy(name.begin(), name.end(), out);
}

struct RoleConfig {
    Role role = Role::Server;
    std::string hub_api_url;
    std::uint16_t api_port = 0;
    std::optional<std::string> external_db_url;

    friend bool operator==(const RoleConfig&, const RoleConfig&) = default;
};

// Role Server, "http://127.0.0.1:8000", port 8000, no external database.
RoleConfig default_role_config();

// The process-wide, read-only copy of the RoleConfig that the boot used. Registered once in the framework's
// state registry; a role written later takes effect at the next start.
struct AppState {
    RoleConfig role_config;
};

// role.json in the data folder, or "cannot locate Application Support dir" without a home folder (there is no
// fallback folder for the role, unlike the rest of the data folder). Creates nothing.
Result<std::filesystem::path> role_config_path();

// The record in role.json, or none when no role has been chosen: any failure to locate, read or parse the file
// reads as none. Never logs.
std::optional<RoleConfig> load_role_config();

// Writes role.json with the given role word, hub URL and port, carrying over the external database URL of the
// current file. The file may hold a database password, so it is readable by its owner only (0600, an existing
// file's looser mode included), and a data folder made for it is the owner's alone (0700). Errors (plain texts):
// "unknown role: {}", "cannot locate Application Support dir", the system's message for a folder that cannot be
// created, "writing role.json".
Result<void> write_role_config(std::string_view role, std::string_view hub_api_url, std::uint16_t api_port);

// Removes role.json, so that the next start (or the first-run window) asks for a role again. No file is no error;
// a folder in its place is not ours to remove: "removing role.json".
Result<void> remove_role_config();

// A role.json of this account that other accounts may open and that holds an external database URL (with its
// password, as a rule) is made readable by its owner only. Answers the file's path when it did that; none when
// there was nothing to do or it could not be done. Reads through a descriptor opened without following a link,
// never logs, never fails.
std::optional<std::filesystem::path> tighten_exposed_role_file();

// The file's format, without touching the file: parsing is strict (see base/json_record.h) and formatting is the
// exact six-line pretty form with no final line break.
Result<RoleConfig> parse_role_config(std::string_view text);
std::string format_role_config(const RoleConfig& config);

}  // namespace ostrel

template <>
struct fmt::formatter<ostrel::Role> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(ostrel::Role role, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(ostrel::role_name(role), context);
    }
};
