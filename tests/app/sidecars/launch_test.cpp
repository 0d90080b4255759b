// Where services live and how each kind is started: command lines, folders, environments, secrets.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/percent.h"
#include "sidecars/launch.h"
#include "sidecars/socket_folder.h"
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
        // 8123 is the API port; HubApi must see it as KEELBAY_V2_PORT.
        auto started = spawn_sidecar(sidecar, bin, data, 8123);
        EXPECT_TRUE(started) << started.error().full_text();
        // Returning early keeps sidecar.child from being used when nothing started.
        if (!started) return {};
        EXPECT_EQ(sidecar.state, SidecarState::Running);
        // A successful start marks the record Running and stamps started_at.
        EXPECT_TRUE(sidecar.started_at);
        (void)sidecar.child->wait();
        // Exactly one record for the program means the service was started once.
        auto found = read_records(records, program);
        EXPECT_EQ(found.size(), 1u);
        if (found.empty()) return {};
        // The process group id equals the pid only when the service was started as a group leader,
        // which lets the whole group be signalled by that id.
        EXPECT_EQ(found.back()["pgid"], found.back()["pid"]) << "leads its own group";
        return found.back();
    }
};

TEST_F(LaunchTest, HubApiGetsItsEnvironmentAndNoArguments) {
    auto seen = start_and_record(Sidecar{.kind = SidecarKind::HubApi, .db_url = "postgresql://x", .pairing_code = "pc"},
                                 "hub-api");
    // argv holds only the program itself.
    EXPECT_EQ(seen["argv"].size(), 1u);
    const auto& env = seen["env"];
    EXPECT_EQ(env["KEELBAY_V2_PORT"], "8123");
    EXPECT_EQ(env["KEELBAY_V2_DB_URL"], "postgresql://x");
    EXPECT_EQ(env["KEELBAY_V2_AUTO_MIGRATE"], "1");
    EXPECT_EQ(env["KEELBAY_V2_AUTO_BOOTSTRAP"], "1");
    EXPECT_EQ(env["KEELBAY_V2_PAIRING_CODE"], "pc");
    EXPECT_EQ(env["KEELBAY_V2_DATA_DIR"], data.string());
    // The static folder is root/resources/frontend, not a folder under data.
    EXPECT_EQ(env["KEELBAY_V2_STATIC_DIR"], (root.path() / "resources" / "frontend").string());
    EXPECT_EQ(env["KEELBAY_V2_SYNCTHING_URL"], "http://127.0.0.1:8384");
    EXPECT_EQ(env["KEELBAY_V2_SYNCTHING_HOME"], (data / "syncthing").string());
    // The secret was generated at this start, written (0600) and handed over.
    auto secret = read_all(data / "server-secret");
    // The fixture unsets KEELBAY_V2_SECRET, so the secret is generated here: 64 characters, stored
    // in data/server-secret and passed unchanged as KEELBAY_V2_SECRET.
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(env["KEELBAY_V2_SECRET"], secret);
    EXPECT_EQ(file_mode(data / "server-secret"), 0600u);
    // Unlike the node agent, hub-api keeps the test's own working folder.
    EXPECT_EQ(seen["cwd"], fs::current_path().string());
}

TEST_F(LaunchTest, NodeAgentRunsInTheDataFolderWithBinariesFirstOnPath) {
    // A fixed PATH makes the expected value exact: bin, a colon, then the old PATH.
    ScopedEnv path("PATH", "/usr/bin:/bin");
    auto seen =
        start_and_record(Sidecar{.kind = SidecarKind::NodeAgent, .api_url = "http://hub:8000"}, "keelbay-v2-agent");
    // argv[1] is the "run" subcommand.
    EXPECT_EQ(seen["argv"][1], "run");
    EXPECT_EQ(seen["cwd"], data.string());
    EXPECT_EQ(seen["env"]["PATH"], bin.string() + ":/usr/bin:/bin");
    // The agent's config file lives under data/node-agent.
    EXPECT_EQ(seen["env"]["KEELBAY_V2_AGENT_CONFIG"], (data / "node-agent" / "config.json").string());
    EXPECT_EQ(seen["env"]["KEELBAY_V2_API_URL"], "http://hub:8000");
}

TEST_F(LaunchTest, SyncthingCommandLineAndHomeFolder) {
    auto seen = start_and_record(Sidecar{.kind = SidecarKind::Syncthing}, "syncthing");
    EXPECT_EQ(seen["argv"],
              nlohmann::json({(bin / "syncthing").string(), "serve", "--home", (data / "syncthing").string(),
                              "--no-browser", "--no-upgrade", "--gui-address=127.0.0.1:8384"}));
    // The Syncthing home folder exists after the start.
    EXPECT_TRUE(fs::is_directory(data / "syncthing"));
}

TEST_F(LaunchTest, PostgresAndTailscaledCommandLines) {
    fs::create_symlink(standin_path(), bin / "postgres");
    auto postgres = start_and_record(Sidecar{.kind = SidecarKind::Postgres}, "postgres");
    // The server listens on loopback port 54329 and keeps its Unix socket in data/pgsocket with
    // mode 0700; its hba file is read from pgdata.
    EXPECT_EQ(postgres["argv"],
              nlohmann::json(
                  {(bin / "postgres").string(), "-D", (data / "pgdata").string(), "-p", "54329", "-c",
                   "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + (data / "pgsocket").string(), "-c",
                   "unix_socket_permissions=0700", "-c", "hba_file=" + (data / "pgdata" / "pg_hba.conf").string(), "-c",
                   "password_encryption=scram-sha-256"}));
    // LC_ALL is forced to C for the server.
    EXPECT_EQ(postgres["env"]["LC_ALL"], "C");

    // The tailscaled stand-in checks its arguments itself and refuses to listen on a stale socket.
    fs::create_directories(data / "tailscale");
    std::ofstream(data / "tailscale" / "tailscaled.sock") << "stale";
    Sidecar tailscaled{.kind = SidecarKind::Tailscaled};
    ASSERT_TRUE(spawn_sidecar(tailscaled, bin, data, 8000));
    EXPECT_TRUE(eventually([&] { return fs::is_socket(data / "tailscale" / "tailscaled.sock"); }));
    // try_wait yields false while the process still runs.
    EXPECT_FALSE(tailscaled.child->try_wait().value());
    ASSERT_TRUE(tailscaled.child->signal(SIGTERM));
    EXPECT_TRUE(tailscaled.child->wait()->success());
}

// A data folder whose path is not UTF-8 (a home folder named in another encoding) reaches every service as its very
// bytes: no service is pointed at a stand-in name, which would be a folder relative to the working folder.
TEST_F(LaunchTest, PathsThatAreNotUtf8GoAsTheirBytes) {
    // The 0xFF byte makes this path invalid UTF-8. Because data itself is reassigned, every spawn
    // below uses this path.
    data = root.path() / "h\xffome" / "Library" / "KeelTwo";
    fs::create_directories(data);
    const auto work = root.path() / "work";
    fs::create_directories(work);
    const auto started_in = fs::current_path();
    // In an empty working folder, any file written through a relative path would land here, which
    // the last check catches.
    fs::current_path(work);
    // The records are JSON text, so they are compared with the lossy UTF-8 form of the expected
    // bytes.
    const auto text = [](const fs::path& path) { return process::lossy_utf8(path.native()); };

    fs::create_symlink(standin_path(), bin / "postgres");
    auto postgres = start_and_record(Sidecar{.kind = SidecarKind::Postgres}, "postgres");
    auto syncthing = start_and_record(Sidecar{.kind = SidecarKind::Syncthing}, "syncthing");
    auto hub_api = start_and_record(Sidecar{.kind = SidecarKind::HubApi}, "hub-api");
    auto agent = start_and_record(Sidecar{.kind = SidecarKind::NodeAgent}, "keelbay-v2-agent");
    Sidecar tailscaled{.kind = SidecarKind::Tailscaled};
    // Tailscaled keeps running, so it is checked through its socket and stopped by hand instead of
    // through start_and_record.
    auto tailscaled_started = spawn_sidecar(tailscaled, bin, data, 8000);
    ASSERT_TRUE(tailscaled_started) << tailscaled_started.error().full_text();
    EXPECT_TRUE(eventually([&] { return fs::is_socket(data / "tailscale" / "tailscaled.sock"); }, 5s));
    ASSERT_TRUE(tailscaled.child->signal(SIGTERM));
    (void)tailscaled.child->wait();
    // The working folder is restored before the checks.
    fs::current_path(started_in);

    EXPECT_EQ(postgres["argv"][2], text(data / "pgdata"));
    EXPECT_EQ(syncthing["argv"][3], text(data / "syncthing"));
    // Syncthing's start also runs a separate generate step, recorded as syncthing-generate. That
    // step gets the same home folder and leaves config.xml there.
    auto generated = read_records(records, "syncthing-generate");
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0]["argv"][3], text(data / "syncthing"));
    EXPECT_TRUE(fs::exists(data / "syncthing" / "config.xml"));
    EXPECT_EQ(hub_api["env"]["KEELBAY_V2_DATA_DIR"], text(data));
    EXPECT_EQ(hub_api["env"]["KEELBAY_V2_SYNCTHING_HOME"], text(data / "syncthing"));
    EXPECT_EQ(agent["cwd"], text(data));
    EXPECT_EQ(agent["env"]["KEELBAY_V2_AGENT_CONFIG"], text(data / "node-agent" / "config.json"));
    EXPECT_TRUE(fs::is_empty(work)) << "nothing lands in the working folder";
}

// The daemon's socket path holds at most 107 bytes. Under a data folder too deep for it, the socket goes to a short
// folder of this account alone, the same at every start of that data folder, while the state stays in the data
// folder; a folder in that place that is not ours alone is refused with its name.
TEST_F(LaunchTest, DeepDataFolderPutsTheDaemonSocketInAShortPrivateFolder) {
    // The runtime folder is made 0700 and named by XDG_RUNTIME_DIR; the short socket folder is
    // made directly inside it.
    const auto runtime = root.path() / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.string());
    // The filler makes data exactly 200 bytes long. With a 40-byte root it is 200 - 40 - 1 = 159
    // 'd's, the 1 being the separator. A socket under data/tailscale would then exceed the socket
    // path limit.
    data = root.path() / std::string(200 - root.path().native().size() - 1, 'd');
    ASSERT_EQ(data.native().size(), 200u);
    fs::create_directories(data);

    // The socket path depends only on the data folder: the same folder gives the same path, and
    // another folder gives another path.
    const auto socket = tailscaled_socket_path(data);
    EXPECT_LE(socket.native().size(), kMaxSocketPathBytes);
    EXPECT_EQ(socket.parent_path().parent_path(), runtime);
    EXPECT_EQ(socket, tailscaled_socket_path(data)) << "the same folder at every start";
    EXPECT_NE(socket, tailscaled_socket_path(root.path() / std::string(150, 'e')))
        << "another data folder, another socket";
    Sidecar tailscaled{.kind = SidecarKind::Tailscaled};
    auto started = spawn_sidecar(tailscaled, bin, data, 8000);
    ASSERT_TRUE(started) << started.error().full_text();
    EXPECT_TRUE(eventually([&] { return fs::is_socket(socket); }, 5s));
    // The socket folder is private to this account (0700), while the daemon's state file stays in
    // data/tailscale.
    EXPECT_EQ(file_mode(socket.parent_path()), 0700u);
    EXPECT_TRUE(fs::exists(data / "tailscale" / "tailscaled.state"));
    ASSERT_TRUE(tailscaled.child->signal(SIGTERM));
    EXPECT_TRUE(tailscaled.child->wait()->success());

    // Each case below plants something at the socket folder's path, then expects the next start to
    // be refused with that case's reason.
    const auto folder = socket.parent_path();
    std::vector<std::pair<std::string, std::function<void()>>> planted = {
        {"it is not a folder", [&] { fs::create_directory_symlink(root.path(), folder); }},
        {"it is open to other accounts (mode 0755)",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
         }},
    };
    // Only root can hand the folder to another account.
    if (::geteuid() == 0) {
        planted.push_back({"it belongs to another account (user id 65534)", [&] {
                               fs::create_directory(folder);
                               fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
                               ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                           }});
    }
    for (const auto& [why, plant] : planted) {
        SCOPED_TRACE(why);
        // Whatever the successful start or the previous case left is removed first, so each case
        // sees only its own plant.
        fs::remove_all(folder);
        plant();
        Sidecar refused{.kind = SidecarKind::Tailscaled};
        auto failed = spawn_sidecar(refused, bin, data, 8000);
        ASSERT_FALSE(failed);
        // The chain runs from the outer context to the cause: the kind, then the program, then the
        // folder with the reason.
        EXPECT_EQ(
            failed.error().chain(),
            (std::vector<std::string>{
                "spawning Tailscaled", "spawn tailscaled",
                fmt::format("the folder {} for the Tailscale daemon's socket is not used: {}", folder.string(), why)}));
        // A refused start leaves no child process.
        EXPECT_FALSE(refused.child);
    }
    fs::remove_all(folder);
}

// The chain ends with the OS error text, and no child is recorded.
TEST_F(LaunchTest, MissingExecutableGivesTheThreeMessageChain) {
    fs::remove(bin / "keelbay-v2-agent");
    Sidecar agent{.kind = SidecarKind::NodeAgent};
    auto started = spawn_sidecar(agent, bin, data, 8000);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain(), (std::vector<std::string>{"spawning NodeAgent", "spawn node-agent",
                                                                 "No such file or directory (os error 2)"}));
    EXPECT_FALSE(agent.child);
}

// The record starts as a failed one that is waiting on a restart, with a backoff of 8 seconds and
// two quick exits.
TEST_F(LaunchTest, SuccessfulStartResetsTheRestartBookkeeping) {
    Sidecar syncthing{.kind = SidecarKind::Syncthing,
                      .state = SidecarState::Failed,
                      .restart_at = Clock::now(),
                      .backoff_secs = 8,
                      .quick_exits = 2,
                      .detail = "old"};
    ASSERT_TRUE(spawn_sidecar(syncthing, bin, data, 8000));
    EXPECT_EQ(syncthing.state, SidecarState::Running);
    // A start resets backoff_secs to 1 and clears restart_at and detail, but it leaves quick_exits
    // as it was.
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
    // BINDIR's text is trimmed and taken relative to pgsql unless it is absolute. A folder that
    // does not exist, or blank text, falls back to bin. ".." gives pgsql/.. as written, without
    // normalising.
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
        // A failure message shows the BINDIR text, or "(none)" when the file is absent.
        EXPECT_EQ(postgres_bin_dir(bin), c.expected) << c.bindir_text.value_or("(none)");
    }
    // A path that exists but is a file does not count.
    std::ofstream(pgsql / "tools" / "file") << "x";
    std::ofstream(pgsql / "BINDIR") << "tools/file";
    // A regular file named by BINDIR also falls back to bin.
    EXPECT_EQ(postgres_bin_dir(bin), bin);

    // SHAREDIR has no fallback. With no file, or with a file naming a missing folder, the result
    // is nullopt; "share\n" gives pgsql/share.
    EXPECT_EQ(postgres_share_dir(bin), std::nullopt);
    std::ofstream(pgsql / "SHAREDIR") << "share\n";
    EXPECT_EQ(postgres_share_dir(bin), pgsql / "share");
    std::ofstream(pgsql / "SHAREDIR") << "nowhere";
    EXPECT_EQ(postgres_share_dir(bin), std::nullopt);
}

TEST_F(LaunchTest, PathWithBinDir) {
    {
        ScopedEnv path("PATH", std::nullopt);
        // An unset PATH and an empty PATH both give bin alone, with no trailing colon.
        EXPECT_EQ(path_with_bin_dir(bin), bin.string());
    }
    {
        ScopedEnv path("PATH", "");
        EXPECT_EQ(path_with_bin_dir(bin), bin.string());
    }
    ScopedEnv path("PATH", "/a:/b");
    EXPECT_EQ(path_with_bin_dir(bin), bin.string() + ":/a:/b");
}

// Each secret is resolved in order. First comes the trimmed environment value, which writes no
// file. Next comes the trimmed file. Last comes a new lowercase hex value of the given length,
// stored 0600 and reused afterwards. At every step, a value of only whitespace counts as none.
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
            // "  from-env \n" trims to "from-env".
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
        // The second call reads the stored file rather than generating again.
        EXPECT_EQ(c.resolve(data), generated) << "kept between runs";

        std::ofstream(file) << "  stored\n";
        EXPECT_EQ(c.resolve(data), "stored");
        std::ofstream(file) << " \n";
        // A blank file is treated as absent, so a fresh value is generated.
        EXPECT_NE(c.resolve(data), "") << "a blank file counts as none";
    }
}

// The URL is chosen in order: a trimmed KEELBAY_V2_DB_URL, then a trimmed URL from the role, and
// either counts as external. Failing both, the embedded server's URL is used.
TEST_F(LaunchTest, DatabaseUrlChoice) {
    LogCapture logs;
    {
        ScopedEnv env("KEELBAY_V2_DB_URL", "  postgresql://ext/db \n");
        // A URL from the environment also logs that embedded PostgreSQL is off.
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
    // The embedded database: through the private socket folder, the password in the tools' password file. The URL
    // needs no password, so it is made whether or not one is stored, and makes none.
    auto embedded = resolve_database_url(data, std::string("  "), Role::Server).value();
    EXPECT_FALSE(embedded.external_db);
    // host and passfile are percent-encoded query values, so a path with reserved characters stays
    // one value.
    EXPECT_EQ(embedded.url,
              "postgresql://keelbay_v2@/keelbay_v2?host=" + percent_encode_query_value((data / "pgsocket").string()) +
                  "&port=54329&passfile=" + percent_encode_query_value((data / "pgpass").string()));
    // Building the URL creates no password file.
    EXPECT_FALSE(fs::exists(database_password_path(data)));
    // A client starts no database: the URL is the TCP one, unused.
    EXPECT_EQ(resolve_database_url(data, std::nullopt, Role::Client).value().url,
              "postgresql://keelbay_v2@127.0.0.1:54329/keelbay_v2");
}

// The password of a new cluster: the stored one, else a new one stored 0600. The tools' password file offers it
// on the private socket folder only (':' and '\\' escaped as libpq reads them), never on the TCP port.
TEST_F(LaunchTest, DatabasePasswordAndTheToolsPasswordFile) {
    LogCapture logs;
    // A new password has 48 characters and is stored 0600; later calls return the stored one.
    auto password = resolve_database_password(data).value();
    EXPECT_EQ(password.size(), 48u);
    EXPECT_EQ(read_all(database_password_path(data)), password);
    EXPECT_EQ(file_mode(database_password_path(data)), 0600u);
    EXPECT_EQ(resolve_database_password(data).value(), password) << "the password is kept";
    // No log line may contain the password.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;

    auto tool_env = postgres_tool_env(data);
    // The tools' environment holds three pairs: PGPASSWORD is set empty, and PGPASSFILE names a
    // 0600 file.
    ASSERT_EQ(tool_env.size(), 3u);
    EXPECT_EQ(tool_env[1], (std::pair<std::string, std::string>{"PGPASSWORD", ""}));
    EXPECT_EQ(tool_env[2].first, "PGPASSFILE");
    // The pgpass line is host:port:database:user:password, with the socket folder as host and '*'
    // as database, so libpq offers it only for connections through that folder.
    EXPECT_EQ(read_all(tool_env[2].second), (data / "pgsocket").string() + ":54329:*:keelbay_v2:" + password + "\n");
    EXPECT_EQ(file_mode(tool_env[2].second), 0600u);

    // A stored "a:b\c" becomes "a\:b\\c": each ':' and '\' gets a backslash, and the file's
    // trailing newline is not part of the password.
    std::ofstream(database_password_path(data), std::ios::trunc) << "a:b\\c\n";
    EXPECT_EQ(read_all(*write_pgpass_file(data)), (data / "pgsocket").string() + ":54329:*:keelbay_v2:a\\:b\\\\c\n");
}

TEST_F(LaunchTest, AgentApiUrlByRole) {
    // A client's agent uses the configured hub URL; a server's agent uses loopback with the API
    // port, here 8111.
    SidecarManager manager{.hub_api_url = "http://hub.example:8000", .api_port = 8111, .role = Role::Client};
    EXPECT_EQ(agent_api_url(manager), "http://hub.example:8000");
    manager.role = Role::Server;
    EXPECT_EQ(agent_api_url(manager), "http://127.0.0.1:8111");
}

}  // namespace
}  // namespace ostrel::sidecars
