// Where services live and how each kind is started: command lines, folders, environments, secrets.
#include <gtest/gtest.h>

#include <fstream>

#include "sidecars/launch.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class LaunchTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path bin = make_bin_dir(root.path());
    fs::path data = root.path() / "KeelTwo";
    fs::path records = root.path() / "records";
    ScopedEnv record_env{"OSTREL_STANDIN_RECORD_DIR", records.string()};
    ScopedEnv mode_env{"OSTREL_STANDIN_MODE", "exit:0"};
    ScopedEnv secret_env{"KEELBAY_V2_SECRET", std::nullopt};
    ScopedEnv code_env{"KEELBAY_V2_PAIRING_CODE", std::nullopt};
    ScopedEnv db_env{"KEELBAY_V2_DB_URL", std::nullopt};

    void SetUp() override {
        fs::create_directories(records);
        fs::create_directories(data);
    }

    // Starts a record of `kind`, waits for the stand-in, and answers what it recorded.
    nlohmann::json start_and_record(Sidecar sidecar, const std::string& program) {
        auto started = spawn_sidecar(sidecar, bin, data, 8123);
        EXPECT_TRUE(started) << started.error().full_text();
        if (!started) return {};
        EXPECT_EQ(sidecar.state, SidecarState::Running);
        EXPECT_TRUE(sidecar.started_at);
        (void)sidecar.child->wait();
        auto found = read_records(records, program);
        EXPECT_EQ(found.size(), 1u);
        if (found.empty()) return {};
        EXPECT_EQ(found.back()["pgid"], found.back()["pid"]) << "leads its own group";
        return found.back();
    }
};

TEST_F(LaunchTest, HubApiGetsItsEnvironmentAndNoArguments) {
    auto seen = start_and_record(Sidecar{.kind = SidecarKind::HubApi, .db_url = "postgresql://x", .pairing_code = "pc"},
                                 "hub-api");
    EXPECT_EQ(seen["argv"].size(), 1u);
    const auto& env = seen["env"];
    EXPECT_EQ(env["KEELBAY_V2_PORT"], "8123");
    EXPECT_EQ(env["KEELBAY_V2_DB_URL"], "postgresql://x");
    EXPECT_EQ(env["KEELBAY_V2_AUTO_MIGRATE"], "1");
    EXPECT_EQ(env["KEELBAY_V2_AUTO_BOOTSTRAP"], "1");
    EXPECT_EQ(env["KEELBAY_V2_PAIRING_CODE"], "pc");
    EXPECT_EQ(env["KEELBAY_V2_DATA_DIR"], data.string());
    EXPECT_EQ(env["KEELBAY_V2_STATIC_DIR"], (root.path() / "resources" / "frontend").string());
    EXPECT_EQ(env["KEELBAY_V2_SYNCTHING_URL"], "http://127.0.0.1:8384");
    EXPECT_EQ(env["KEELBAY_V2_SYNCTHING_HOME"], (data / "syncthing").string());
    // The secret was generated at this start, written (0600) and handed over.
    auto secret = read_all(data / "server-secret");
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(env["KEELBAY_V2_SECRET"], secret);
    EXPECT_EQ(file_mode(data / "server-secret"), 0600u);
    EXPECT_EQ(seen["cwd"], fs::current_path().string());
}

TEST_F(LaunchTest, NodeAgentRunsInTheDataFolderWithBinariesFirstOnPath) {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    auto seen =
        start_and_record(Sidecar{.kind = SidecarKind::NodeAgent, .api_url = "http://hub:8000"}, "keelbay-v2-agent");
    EXPECT_EQ(seen["argv"][1], "run");
    EXPECT_EQ(seen["cwd"], data.string());
    EXPECT_EQ(seen["env"]["PATH"], bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(seen["env"]["KEELBAY_V2_AGENT_CONFIG"], (data / "node-agent" / "config.json").string());
    EXPECT_EQ(seen["env"]["KEELBAY_V2_API_URL"], "http://hub:8000");
}

TEST_F(LaunchTest, SyncthingCommandLineAndHomeFolder) {
    auto seen = start_and_record(Sidecar{.kind = SidecarKind::Syncthing}, "syncthing");
    EXPECT_EQ(seen["argv"],
              nlohmann::json({(bin / "syncthing").string(), "serve", "--home", (data / "syncthing").string(),
                              "--no-browser", "--no-upgrade", "--gui-address=127.0.0.1:8384"}));
    EXPECT_TRUE(fs::is_directory(data / "syncthing"));
}

TEST_F(LaunchTest, PostgresAndTailscaledCommandLines) {
    fs::create_symlink(standin_path(), bin / "postgres");
    auto postgres = start_and_record(Sidecar{.kind = SidecarKind::Postgres}, "postgres");
    EXPECT_EQ(postgres["argv"],
              nlohmann::json({(bin / "postgres").string(), "-D", (data / "pgdata").string(), "-p", "54329", "-c",
                              "listen_addresses=127.0.0.1", "-c", "unix_socket_directories="}));
    EXPECT_EQ(postgres["env"]["LC_ALL"], "C");

    // The tailscaled stand-in checks its arguments itself and refuses to listen on a stale socket.
    fs::create_directories(data / "tailscale");
    std::ofstream(data / "tailscale" / "tailscaled.sock") << "stale";
    Sidecar tailscaled{.kind = SidecarKind::Tailscaled};
    ASSERT_TRUE(spawn_sidecar(tailscaled, bin, data, 8000));
    EXPECT_TRUE(eventually([&] { return fs::is_socket(data / "tailscale" / "tailscaled.sock"); }));
    EXPECT_FALSE(tailscaled.child->try_wait().value());
    ASSERT_TRUE(tailscaled.child->signal(SIGTERM));
    EXPECT_TRUE(tailscaled.child->wait()->success());
}

TEST_F(LaunchTest, MissingExecutableGivesTheThreeMessageChain) {
    fs::remove(bin / "keelbay-v2-agent");
    Sidecar agent{.kind = SidecarKind::NodeAgent};
    auto started = spawn_sidecar(agent, bin, data, 8000);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain(), (std::vector<std::string>{"spawning NodeAgent", "spawn node-agent",
                                                                 "No such file or directory (os error 2)"}));
    EXPECT_FALSE(agent.child);
}

TEST_F(LaunchTest, SuccessfulStartResetsTheRestartBookkeeping) {
    Sidecar syncthing{.kind = SidecarKind::Syncthing,
                      .state = SidecarState::Failed,
                      .restart_at = Clock::now(),
                      .backoff_secs = 8,
                      .quick_exits = 2,
                      .detail = "old"};
    ASSERT_TRUE(spawn_sidecar(syncthing, bin, data, 8000));
    EXPECT_EQ(syncthing.state, SidecarState::Running);
    EXPECT_EQ(syncthing.backoff_secs, 1u);
    EXPECT_FALSE(syncthing.restart_at);
    EXPECT_EQ(syncthing.detail, "");
    EXPECT_EQ(syncthing.quick_exits, 2u) << "only a long run resets the quick-exit count";
    (void)syncthing.child->wait();
}

TEST_F(LaunchTest, PostgresToolFolders) {
    auto pgsql = bin / "pgsql";
    fs::create_directories(pgsql / "tools");
    fs::create_directories(pgsql / "share");
    struct Case {
        std::optional<std::string> bindir_text;
        fs::path expected;
    } cases[] = {
        {std::nullopt, bin},
        {"  tools \n", pgsql / "tools"},
        {"missing\n", bin},
        {"   \n", bin},
        {(pgsql / "tools").string(), pgsql / "tools"},
        {"..", pgsql / ".."},
    };
    for (const auto& c : cases) {
        fs::remove(pgsql / "BINDIR");
        if (c.bindir_text) std::ofstream(pgsql / "BINDIR") << *c.bindir_text;
        EXPECT_EQ(postgres_bin_dir(bin), c.expected) << c.bindir_text.value_or("(none)");
    }
    // A path that exists but is a file does not count.
    std::ofstream(pgsql / "tools" / "file") << "x";
    std::ofstream(pgsql / "BINDIR") << "tools/file";
    EXPECT_EQ(postgres_bin_dir(bin), bin);

    EXPECT_EQ(postgres_share_dir(bin), std::nullopt);
    std::ofstream(pgsql / "SHAREDIR") << "share\n";
    EXPECT_EQ(postgres_share_dir(bin), pgsql / "share");
    std::ofstream(pgsql / "SHAREDIR") << "nowhere";
    EXPECT_EQ(postgres_share_dir(bin), std::nullopt);
}

TEST_F(LaunchTest, PathWithBinDir) {
    {
        ScopedEnv path("PATH", std::nullopt);
        EXPECT_EQ(path_with_bin_dir(bin), bin.string());
    }
    {
        ScopedEnv path("PATH", "");
        EXPECT_EQ(path_with_bin_dir(bin), bin.string());
    }
    ScopedEnv path("PATH", "/a:/b");
    EXPECT_EQ(path_with_bin_dir(bin), bin.string() + ":/a:/b");
}

TEST_F(LaunchTest, SecretsComeFromTheEnvironmentThenTheFileThenANewValue) {
    struct Case {
        const char* env_name;
        const char* file_name;
        std::string (*resolve)(const fs::path&);
        std::size_t generated_length;
    } cases[] = {
        {"KEELBAY_V2_SECRET", "server-secret", resolve_server_secret, 64},
        {"KEELBAY_V2_PAIRING_CODE", "node-pairing.code", resolve_pairing_code, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env_name);
        auto file = data / c.file_name;
        {
            ScopedEnv env(c.env_name, "  from-env \n");
            EXPECT_EQ(c.resolve(data), "from-env");
            EXPECT_FALSE(fs::exists(file));
        }
        ScopedEnv blank(c.env_name, "  \t ");
        auto generated = c.resolve(data);
        EXPECT_EQ(generated.size(), c.generated_length);
        EXPECT_EQ(generated.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(read_all(file), generated);
        EXPECT_EQ(file_mode(file), 0600u);
        EXPECT_EQ(c.resolve(data), generated) << "kept between runs";

        std::ofstream(file) << "  stored\n";
        EXPECT_EQ(c.resolve(data), "stored");
        std::ofstream(file) << " \n";
        EXPECT_NE(c.resolve(data), "") << "a blank file counts as none";
    }
}

TEST_F(LaunchTest, DatabaseUrlChoice) {
    LogCapture logs;
    {
        ScopedEnv env("KEELBAY_V2_DB_URL", "  postgresql://ext/db \n");
        auto choice = resolve_database_url(data, std::string("postgresql://role/db"), Role::Server).value();
        EXPECT_EQ(choice.url, "postgresql://ext/db");
        EXPECT_TRUE(choice.external_db);
        EXPECT_TRUE(logs.contains("info hub-api will use the EXTERNAL database (embedded PostgreSQL disabled)"));
    }
    {
        ScopedEnv env("KEELBAY_V2_DB_URL", "   ");
        auto choice = resolve_database_url(data, std::string(" postgresql://role/db "), Role::Server).value();
        EXPECT_EQ(choice.url, "postgresql://role/db");
        EXPECT_TRUE(choice.external_db);
    }
    auto embedded = resolve_database_url(data, std::string("  "), Role::Server).value();
    EXPECT_FALSE(embedded.external_db);
    auto password = read_all(database_password_path(data));
    EXPECT_EQ(password.size(), 48u);
    EXPECT_EQ(file_mode(database_password_path(data)), 0600u);
    EXPECT_EQ(embedded.url, "postgresql://keelbay_v2:" + password + "@127.0.0.1:54329/keelbay_v2");
    EXPECT_EQ(resolve_database_url(data, std::nullopt, Role::Server).value().url, embedded.url)
        << "the password is kept";
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;

    auto tool_env = postgres_tool_env(data);
    ASSERT_EQ(tool_env.size(), 2u);
    EXPECT_EQ(tool_env[1].first, "PGPASSFILE");
    EXPECT_EQ(read_all(tool_env[1].second), "127.0.0.1:54329:*:keelbay_v2:" + password + "\n");
    EXPECT_EQ(file_mode(tool_env[1].second), 0600u);
}

// Once a cluster exists only its own password opens it: a lost password file must not be replaced by a new one.
TEST_F(LaunchTest, LostDatabasePasswordOfAnExistingClusterIsAnErrorNotANewPassword) {
    auto password_file = database_password_path(data);
    fs::create_directories(data / "pgdata");
    std::ofstream(data / "pgdata" / "PG_VERSION") << "15\n";
    const std::string expected =
        "the embedded database in " + (data / "pgdata").string() + " exists, but its password file " +
        password_file.string() +
        " is missing, empty or unreadable. Only that password opens the database: restore the file (for example "
        "from a backup), or move " +
        (data / "pgdata").string() + " aside to start again with a new, empty database";
    for (const std::optional<std::string>& content :
         {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
        SCOPED_TRACE(content.value_or("(missing)"));
        fs::remove(password_file);
        if (content) std::ofstream(password_file) << *content;
        auto choice = resolve_database_url(data, std::nullopt, Role::Server);
        ASSERT_FALSE(choice);
        EXPECT_EQ(choice.error().full_text(), expected);
        EXPECT_EQ(fs::exists(password_file), content.has_value());
        if (content) {
            EXPECT_EQ(read_all(password_file), *content) << "left as it was";
        }
    }
    // A client starts no database: it neither needs the password nor makes one, cluster or not.
    fs::remove(password_file);
    auto client = resolve_database_url(data, std::nullopt, Role::Client);
    ASSERT_TRUE(client) << client.error().full_text();
    EXPECT_EQ(client->url, "postgresql://keelbay_v2@127.0.0.1:54329/keelbay_v2");
    EXPECT_FALSE(fs::exists(password_file));
    // A folder without PG_VERSION holds no cluster yet (an interrupted initdb): a password is made for it.
    fs::remove(data / "pgdata" / "PG_VERSION");
    fs::remove(password_file);
    ASSERT_TRUE(resolve_database_url(data, std::nullopt, Role::Server));
    EXPECT_EQ(read_all(password_file).size(), 48u);
}

TEST_F(LaunchTest, AgentApiUrlByRole) {
    SidecarManager manager{.hub_api_url = "http://hub.example:8000", .api_port = 8111, .role = Role::Client};
    EXPECT_EQ(agent_api_url(manager), "http://hub.example:8000");
    manager.role = Role::Server;
    EXPECT_EQ(agent_api_url(manager), "http://127.0.0.1:8111");
}

}  // namespace
}  // namespace ostrel::sidecars
