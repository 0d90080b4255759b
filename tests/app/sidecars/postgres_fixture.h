#pragma once
// The fixture of the tests against the real PostgreSQL tools: a data folder, a binaries folder whose PostgreSQL
// tools are the system's (and whose hub-api is the real one when built), the server path of the bring-up up to
// the readiness wait, and psql over TCP as any other local tool would use it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>

#include "boot/api_port_proof.h"
#include "framework/linux/proc_port_owners.h"
#include "sidecars/database.h"
#include "sidecars/launch.h"
#include "sidecars/readiness.h"
#include "sidecars/stop.h"
#include "support.h"

namespace ostrel::sidecars::testing {

constexpr std::uint16_t kApiPort = 8000;

// The platform's own view of the port's owner: hub-api is proven to be the process started here.
inline const framework::PortOwners& port_owners() {
    static const framework::linux_proc::ProcPortOwners owners;
    return owners;
}

class PostgresIntegrationTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path bin = make_bin_dir(root.path());
    fs::path data = root.path() / "KeelTwo";
    ScopedEnv db_env{"KEELBAY_V2_DB_URL", std::nullopt};
    ScopedEnv hub_mode{"OSTREL_STANDIN_MODE_HUB_API", fmt::format("http:{}", kApiPort)};
    LogCapture logs;
    SidecarManagerSlot slot;

    void SetUp() override {
        fs::create_directories(bin / "pgsql");
        std::ofstream(bin / "pgsql" / "BINDIR") << OSTREL_PG_BINDIR << "\n";
        std::string hub_api = OSTREL_HUB_API_PATH;
        if (!hub_api.empty()) {
            fs::remove(bin / "hub-api");
            fs::create_symlink(hub_api, bin / "hub-api");
        }
        fs::create_directories(data);
    }
    void TearDown() override { stop_sidecars(&slot); }

    SidecarManager new_manager() {
        auto database = resolve_database_url(data, std::nullopt, Role::Server).value();
        return SidecarManager{.bin_dir = bin,
                              .data_dir = data,
                              .db_url = database.url,
                              .pairing_code = resolve_pairing_code(data),
                              .hub_api_url = "http://127.0.0.1:8000",
                              .api_port = kApiPort,
                              .role = Role::Server,
                              .external_db = database.external_db};
    }

    // The server path of the bring-up, up to and including the readiness wait.
    Result<void> bring_up() {
        TRY(install_sidecar_manager(&slot, new_manager()));
        TRY_CONTEXT(with_installed_manager(&slot, init_postgres_cluster),
                    "could not initialise the embedded PostgreSQL data directory (initdb)");
        TRY_CONTEXT(with_installed_manager(&slot, [](SidecarManager& m) { return start_boot_gating_sidecars(m); }),
                    "could not start the embedded services");
        auto list = TRY(sidecar_health_snapshot(&slot));
        asio::io_context io;
        auto ready = asio::co_spawn(
            io, wait_for_boot_gating_sidecars(list, kApiPort, ostrel::api_port_proof(port_owners())), asio::use_future);
        io.run();
        return ready.get();
    }

    // A cluster made by hand in `pgdata`, as someone else (or an older build) could have made it.
    bool initdb_by_hand(const std::string& user, const std::string& auth) {
        auto output = process::run({.program = fs::path(OSTREL_PG_BINDIR) / "initdb",
                                    .args = {"-D", (data / "pgdata").string(), "-U", user, "--auth=" + auth,
                                             "--encoding=UTF8", "--locale=C", "--no-sync"},
                                    .env = {{"LC_ALL", "C"}},
                                    .stdin_mode = process::Stdio::Null,
                                    .stdout_mode = process::Stdio::Capture,
                                    .stderr_mode = process::Stdio::Capture},
                                   120s);
        return output && output->status.success();
    }

    // Runs psql against the embedded database with the given password (none: no password at all).
    process::Output psql(std::optional<std::string> password, const std::string& query = "select 1") {
        process::Command command{
            .program = fs::path(OSTREL_PG_BINDIR) / "psql",
            .args = {"-h", "127.0.0.1", "-p", "54329", "-U", "keelbay_v2", "-w", "-tAc", query, "keelbay_v2"},
            .env = {{"PGPASSFILE", "/nonexistent"}, {"PGPASSWORD", password.value_or("")}},
            .stdin_mode = process::Stdio::Null,
            .stdout_mode = process::Stdio::Capture,
            .stderr_mode = process::Stdio::Capture};
        if (!password) command.env.pop_back();
        ScopedEnv no_password("PGPASSWORD", std::nullopt);
        return process::run(command, 30s).value();
    }
};

}  // namespace ostrel::sidecars::testing
