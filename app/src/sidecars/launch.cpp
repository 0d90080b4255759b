#include "sidecars/launch.h"

#include <cstdlib>
#include <system_error>

#include "base/env_setting.h"
#include "base/log.h"
#include "base/percent.h"
#include "sidecars/cluster_files.h"
#include "sidecars/leftovers.h"
#include "sidecars/process_facts.h"
#include "sidecars/socket_folder.h"
#include "sidecars/syncthing_config.h"
#include "sidecars/text.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

// `pgsql/{file_name}` names (relative to `pgsql`) an existing folder.
std::optional<fs::path> pgsql_pointer(const fs::path& bin_dir, const char* file_name) {
    auto pgsql = bin_dir / "pgsql";
    auto text = read_trimmed_text_file(pgsql / file_name);
    if (!text) return std::nullopt;
    auto folder = pgsql / *text;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    return folder;
}

std::string_view spawn_context(SidecarKind kind) {
    switch (kind) {
        case SidecarKind::Postgres:
            return "spawn postgres";
        case SidecarKind::HubApi:
            return "spawn hub-api";
        case SidecarKind::NodeAgent:
            return "spawn node-agent";
        case SidecarKind::Tailscaled:
            return "spawn tailscaled";
        case SidecarKind::Syncthing:
            return "spawn syncthing";
    }
    return "spawn";
}

}  // namespace

fs::path postgres_bin_dir(const fs::path& bin_dir) {
    return pgsql_pointer(bin_dir, "BINDIR").value_or(bin_dir);
}

std::optional<fs::path> postgres_share_dir(const fs::path& bin_dir) {
    return pgsql_pointer(bin_dir, "SHAREDIR");
}

std::string path_with_bin_dir(const fs::path& bin_dir) {
    std::string folder = process::lossy_utf8(bin_dir.native());
    auto path = env_value("PATH");
    if (!path || path->empty() || !process::is_valid_utf8(*path)) {
        return folder;
    }
    return fmt::format("{}:{}", folder, *path);
}

Result<DatabaseChoice> resolve_database_url(const fs::path& data_dir,
                                            const std::optional<std::string>& role_external_db_url, Role role) {
    std::optional<std::string> external = env_text("KEELBAY_V2_DB_URL");
    if (!external && role_external_db_url) {
        auto trimmed = trim_ascii(*role_external_db_url);
        if (!trimmed.empty()) external = std::string(trimmed);
    }
    if (external) {
        logger()->info("hub-api will use the EXTERNAL database (embedded PostgreSQL disabled)");
        return DatabaseChoice{.url = *external, .external_db = true};
    }
    if (role != Role::Server) {
        return DatabaseChoice{
            .url = fmt::format("postgresql://{}@127.0.0.1:{}/{}", kDatabaseName, kPostgresPort, kDatabaseName),
            .external_db = false};
    }
    // hub-api reaches the embedded database through its private socket folder, never through the TCP port that
    // another account could hold first, and finds the password in the tools' password file, not in the URL.
    return DatabaseChoice{
        .url = fmt::format("postgresql://{}@/{}?host={}&port={}&passfile={}", kDatabaseName, kDatabaseName,
                           percent_encode_query_value(database_socket_dir(data_dir).native()), kPostgresPort,
                           percent_encode_query_value((data_dir / "pgpass").native())),
        .external_db = false};
}

std::string agent_api_url(const SidecarManager& manager) {
    if (manager.role == Role::Client) {
        return manager.hub_api_url;
    }
    return fmt::format("http://127.0.0.1:{}", manager.api_port);
}

fs::path agent_config_path(const fs::path& data_dir) {
    return data_dir / "node-agent" / "config.json";
}

process::Command sidecar_command(const Sidecar& sidecar, const fs::path& bin_dir, const fs::path& data_dir,
                                 std::uint16_t api_port, const std::string& server_secret) {
    process::Command command;
    command.new_process_group = true;
    switch (sidecar.kind) {
        case SidecarKind::Postgres:
            command.program = postgres_bin_dir(bin_dir) / "postgres";
            // On the command line at every start, where no configuration file of the cluster can override them:
            // TCP on 127.0.0.1 only, for other tools; the socket that the application and hub-api use in a folder
            // of the data folder that only this account may enter (the default one may belong to the system's
            // own PostgreSQL account); the rules of the pg_hba.conf we write; SCRAM for any password set.
            command.args = {"-D", (data_dir / "pgdata").native(),
                            "-p", std::to_string(kPostgresPort),
                            "-c", "listen_addresses=127.0.0.1",
                            "-c", "unix_socket_directories=" + database_socket_dir(data_dir).native(),
                            "-c", "unix_socket_permissions=0700",
                            "-c", "hba_file=" + (data_dir / "pgdata" / "pg_hba.conf").native(),
                            "-c", "password_encryption=scram-sha-256"};
            command.env = {{"LC_ALL", "C"}};
            break;
        case SidecarKind::HubApi: {
            command.program = bin_dir / "hub-api";
            auto parent = bin_dir.has_parent_path() ? bin_dir.parent_path() : bin_dir;
            command.env = {
                {"KEELBAY_V2_PORT", std::to_string(api_port)},
                {"KEELBAY_V2_DB_URL", sidecar.db_url},
                {"KEELBAY_V2_AUTO_MIGRATE", "1"},
                {"KEELBAY_V2_AUTO_BOOTSTRAP", "1"},
                {"KEELBAY_V2_SECRET", server_secret},
                {"KEELBAY_V2_PAIRING_CODE", sidecar.pairing_code},
                {"KEELBAY_V2_DATA_DIR", data_dir.native()},
                {"KEELBAY_V2_STATIC_DIR", (parent / "frontend").native()},
                {"KEELBAY_V2_SYNCTHING_URL", fmt::format("http://{}", kSyncthingGuiAddress)},
                {"KEELBAY_V2_SYNCTHING_HOME", (data_dir / "syncthing").native()},
            };
            break;
        }
        case SidecarKind::NodeAgent:
            command.program = bin_dir / "keelbay-v2-agent";
            command.args = {"run"};
            command.cwd = data_dir;
            command.env = {{"PATH", path_with_bin_dir(bin_dir)},
                           {"KEELBAY_V2_AGENT_CONFIG", agent_config_path(data_dir).native()},
                           {"KEELBAY_V2_API_URL", sidecar.api_url}};
            break;
        case SidecarKind::Tailscaled:
            command.program = bin_dir / "tailscaled";
            command.args = {"--tun=userspace-networking", "--state",
                            (data_dir / "tailscale" / "tailscaled.state").native(), "--socket",
                            tailscaled_socket_path(data_dir).native()};
            break;
        case SidecarKind::Syncthing:
            command.program = bin_dir / "syncthing";
            command.args = {"serve",        "--home",       (data_dir / "syncthing").native(),
                            "--no-browser", "--no-upgrade", fmt::format("--gui-address={}", kSyncthingGuiAddress)};
            break;
    }
    return command;
}

Result<void> spawn_sidecar(Sidecar& sidecar, const fs::path& bin_dir, const fs::path& data_dir, std::uint16_t api_port,
                           const std::atomic<bool>* stop) {
    const auto spawn_error = [&](ChainedError error) {
        return std::unexpected(std::move(error)
                                   .context(std::string(spawn_context(sidecar.kind)))
                                   .context(fmt::format("spawning {}", kind_name(sidecar.kind))));
    };
    std::string server_secret;
    switch (sidecar.kind) {
        case SidecarKind::Tailscaled: {
            auto socket = prepare_tailscaled_socket(data_dir);
            if (!socket) return spawn_error(std::move(socket.error()));
            // A socket left by an earlier run would stop the daemon from listening.
            std::error_code ignored;
            fs::remove(*socket, ignored);
            break;
        }
        case SidecarKind::Syncthing:
            // Never started with a GUI that any local account could drive.
            if (auto prepared = prepare_syncthing_home(bin_dir, data_dir, std::chrono::seconds(60), stop); !prepared) {
                return spawn_error(std::move(prepared.error()));
            }
            break;
        case SidecarKind::HubApi:
            // Read at every start, so that a secret written into the file later takes effect at the next start.
            server_secret = resolve_server_secret(data_dir);
            break;
        default:
            break;
    }
    auto command = sidecar_command(sidecar, bin_dir, data_dir, api_port, server_secret);
    auto child = process::spawn(command);
    if (!child) return spawn_error(std::move(child.error()));
    // The previous child has exited (or was never there); releasing its handle signals nothing.
    sidecar.child = std::move(*child);
    // Read while the child cannot have been reaped yet (nothing waits for it before this returns), so its id is
    // still its own: the start time is what later proves that a process of that id is this child.
    const auto facts = process_facts(sidecar.child->pid());
    sidecar.start_time = facts ? facts->start_time : 0;
    sidecar.backoff_secs = 1;
    sidecar.restart_at.reset();
    sidecar.started_at = Clock::now();
    sidecar.state = SidecarState::Running;
    sidecar.detail.clear();
    logger()->info("sidecar {} started (pid={})", kind_name(sidecar.kind), sidecar.child->pid());
    record_service_group(data_dir, sidecar.kind, sidecar.child->pid());
    return {};
}

}  // namespace ostrel::sidecars
