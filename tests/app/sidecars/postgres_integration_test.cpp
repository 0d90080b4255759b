// A server's boot-gating services against the real PostgreSQL tools: first bring-up (initdb, postgres, the wait,
// createdb, hub-api, readiness), a second one on the same cluster, password-only access, and a refused createdb.
// Runs in a loopback-only network namespace, as an unprivileged account (PostgreSQL refuses root).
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
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::uint16_t kApiPort = 8000;

// The platform's own view of the port's owner: hub-api is proven to be the process started here.
const framework::PortOwners& port_owners() {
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

TEST_F(PostgresIntegrationTest, FirstAndSecondBringUpAndPasswordOnlyAccess) {
    ::testing::internal::CaptureStdout();
    auto first = bring_up();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first) << first.error().full_text();
    // initdb's report and its advice on starting the server by hand stay out of the application's output.
    EXPECT_EQ(printed.find("pg_ctl"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("initdb"), std::string::npos) << printed;
    EXPECT_TRUE(logs.contains("info running initdb in " + (data / "pgdata").string()));
    EXPECT_TRUE(logs.contains("info database keelbay_v2 created"));
    EXPECT_TRUE(logs.contains("info boot-gating sidecar HubApi ready"));
    auto list = sidecar_health_snapshot(&slot).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->lock()->kind, SidecarKind::Postgres);
    EXPECT_EQ(list[1]->lock()->kind, SidecarKind::HubApi);
    pid_t postgres_group = list[0]->lock()->child->pid();

    auto password = read_all(database_password_path(data));
    EXPECT_EQ(file_mode(database_password_path(data)), 0600u);
    EXPECT_EQ(psql(password).stdout_text, "1\n");
    // TCP only, from the command line of every start; the cluster's configuration file does not say so.
    EXPECT_EQ(psql(password, "show unix_socket_directories").stdout_text, "\n");
    EXPECT_EQ(read_all(data / "pgdata" / "postgresql.conf").find("\nunix_socket_directories"), std::string::npos);
    for (const auto& attempt : {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
        auto refused = psql(attempt);
        EXPECT_FALSE(refused.status.success());
        EXPECT_NE(refused.stderr_text.find("password"), std::string::npos) << refused.stderr_text;
    }
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;

    EXPECT_TRUE(stop_sidecars(&slot));
    EXPECT_FALSE(group_alive(postgres_group));

    // Second start: the cluster is there, the database too.
    auto lines_before = logs.lines().size();
    auto second = bring_up();
    ASSERT_TRUE(second) << second.error().full_text();
    auto lines = logs.lines();
    std::vector<std::string> later(lines.begin() + static_cast<long>(lines_before), lines.end());
    EXPECT_EQ(std::count_if(later.begin(), later.end(), [](auto& l) { return l.find("running initdb") != l.npos; }), 0);
    EXPECT_NE(std::find(later.begin(), later.end(), "info database keelbay_v2 already exists"), later.end());
}

TEST_F(PostgresIntegrationTest, RefusedAuthenticationFailsCreatedbAndStopsPostgres) {
    ASSERT_TRUE(install_sidecar_manager(&slot, new_manager()));
    ASSERT_TRUE(with_installed_manager(&slot, init_postgres_cluster));
    // The password the tools will present no longer matches the cluster's.
    std::ofstream(database_password_path(data)) << "not-the-password";
    auto started = with_installed_manager(&slot, [](SidecarManager& m) { return start_boot_gating_sidecars(m); });
    ASSERT_FALSE(started);
    auto text = started.error().full_text();
    EXPECT_TRUE(text.starts_with("createdb failed: ")) << text;
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    auto list = sidecar_health_snapshot(&slot).value();
    ASSERT_EQ(list.size(), 1u) << "hub-api is not started after a failed createdb";
    pid_t postgres_group = list[0]->lock()->child->pid();
    EXPECT_TRUE(stop_sidecars(&slot));
    EXPECT_FALSE(group_alive(postgres_group));
}

// An initdb cut short leaves nothing that a later start would take for a cluster; the next start makes a whole one.
TEST_F(PostgresIntegrationTest, AnInitdbCutShortLeavesNoClusterAndTheNextStartMakesAWholeOne) {
    // A stand-in initdb that gets as far as the version file and then dies, as a killed one would.
    const auto broken = root.path() / "broken-pg";
    fs::create_directories(broken);
    {
        std::ofstream script(broken / "initdb");
        script << "#!/bin/sh\nwhile [ \"$1\" != -D ]; do shift; done\nmkdir -p \"$2\"\necho 15 >\"$2/PG_VERSION\"\n"
                  "kill -KILL $$\n";
    }
    fs::permissions(broken / "initdb", fs::perms::owner_all);
    std::ofstream(bin / "pgsql" / "BINDIR", std::ios::trunc) << broken.string() << "\n";

    ASSERT_TRUE(install_sidecar_manager(&slot, new_manager()));
    auto cut_short = with_installed_manager(&slot, init_postgres_cluster);
    ASSERT_FALSE(cut_short);
    EXPECT_NE(cut_short.error().full_text().find("initdb failed"), std::string::npos) << cut_short.error().full_text();
    EXPECT_FALSE(fs::exists(data / "pgdata"));

    std::ofstream(bin / "pgsql" / "BINDIR", std::ios::trunc) << OSTREL_PG_BINDIR << "\n";
    auto brought_up = bring_up();
    ASSERT_TRUE(brought_up) << brought_up.error().full_text();
    EXPECT_TRUE(fs::exists(data / "pgdata" / "global" / "pg_control"));
    EXPECT_FALSE(fs::exists(data / "pgdata.initdb"));
    EXPECT_EQ(psql(read_all(database_password_path(data))).stdout_text, "1\n");
}

}  // namespace
}  // namespace ostrel::sidecars
