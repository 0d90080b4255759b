#pragma once
// Where the local services live and how each one is started: folders, secrets, URLs, and spawn_sidecar, the
// single operation through which every start and restart of a sidecar goes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"
#include "sidecars/manager.h"
#include "sidecars/sidecar.h"

namespace ostrel::sidecars {

inline constexpr std::uint16_t kPostgresPort = 54329;
inline constexpr std::string_view kDatabaseName = "keelbay_v2";  // also the database user
inline constexpr std::string_view kSyncthingGuiAddress = "127.0.0.1:8384";

// The folder of initdb, postgres, createdb and pg_ctl: `pgsql/BINDIR` when it names an existing folder, else the
// binaries folder itself.
std::filesystem::path postgres_bin_dir(const std::filesystem::path& bin_dir);
// The share folder for initdb named by `pgsql/SHAREDIR`, when it exists.
std::optional<std::filesystem::path> postgres_share_dir(const std::filesystem::path& bin_dir);
// "{bin_dir}:{PATH}", or the binaries folder alone when PATH is unset, not text or empty.
std::string path_with_bin_dir(const std::filesystem::path& bin_dir);
// 2n lowercase hex digits from /dev/urandom; empty text (and an error line) when it cannot be read.
std::string random_hex(std::size_t byte_count);

struct DatabaseChoice {
    std::string url;
    bool external_db = false;
};
// KEELBAY_V2_DB_URL, else role.json's external URL (passed in from a fresh read), else the embedded database.
// A server's embedded database is reached through its private socket folder, with the password from the tools'
// password file (`pgpass` in the data folder), so the URL carries no secret. A client starts no database and gets
// the TCP URL, unused.
Result<DatabaseChoice> resolve_database_url(const std::filesystem::path& data_dir,
                                            const std::optional<std::string>& role_external_db_url, Role role);
// KEELBAY_V2_PAIRING_CODE, else `node-pairing.code`, else a new 32-digit code written there (0600).
std::string resolve_pairing_code(const std::filesystem::path& data_dir);
// KEELBAY_V2_SECRET, else `server-secret`, else a new 64-digit secret written there (0600).
std::string resolve_server_secret(const std::filesystem::path& data_dir);

// The embedded database's password for a new cluster: the content of `postgres-password` in the data folder, or a
// new random value stored there (0600) when it is missing or blank. A cluster that exists without it is taken
// over (see cluster_adoption.h).
Result<std::string> resolve_database_password(const std::filesystem::path& data_dir);
std::filesystem::path database_password_path(const std::filesystem::path& data_dir);
// A libpq password file (0600) for the PostgreSQL tools and hub-api, rewritten from `postgres-password`, that
// offers the password on the private socket only; none when there is no password. The tools get it through
// PGPASSFILE, hub-api through its URL, never on a command line.
std::optional<std::filesystem::path> write_pgpass_file(const std::filesystem::path& data_dir);
// LC_ALL=C, an empty PGPASSWORD, and PGPASSFILE when the embedded database has a password.
std::vector<std::pair<std::string, std::string>> postgres_tool_env(const std::filesystem::path& data_dir);

std::string agent_api_url(const SidecarManager& manager);
std::filesystem::path agent_config_path(const std::filesystem::path& data_dir);

// The command line, folder and environment that start `sidecar`'s kind; `server_secret` is used by HubApi only.
// Paths go to the services as the bytes they are, whatever their encoding: each service takes its command line and
// environment as bytes, and a stand-in text would make it use another folder (a relative one: the working folder).
process::Command sidecar_command(const Sidecar& sidecar, const std::filesystem::path& bin_dir,
                                 const std::filesystem::path& data_dir, std::uint16_t api_port,
                                 const std::string& server_secret);

// Starts the record's kind as the leader of a new process group. The error chain reads "spawning {kind}",
// "spawn {tool}", then the system's error. A helper tool that the start runs first (syncthing generate) is ended
// at once, failing the start, when `stop` is set meanwhile.
Result<void> spawn_sidecar(Sidecar& sidecar, const std::filesystem::path& bin_dir,
                           const std::filesystem::path& data_dir, std::uint16_t api_port,
                           const std::atomic<bool>* stop = nullptr);

}  // namespace ostrel::sidecars
