// A server's boot-gating services against the real PostgreSQL tools: first bring-up (initdb, postgres, the wait,
// createdb, hub-api, readiness), a second one on the same cluster, password-only access, and a refused createdb.
// Runs in a loopback-only network namespace, as an unprivileged account (PostgreSQL refuses root).
#include <fmt/ranges.h>

#include "postgres_fixture.h"
#include "sidecars/cluster_files.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
namespace fs = std::filesystem;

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
    // Our own connections go through a socket in a folder of the data folder that only this account may enter; the
    // setting comes from the command line of every start, which no configuration file of the cluster overrides.
    EXPECT_EQ(psql(password, "show unix_socket_directories").stdout_text, (data / "pgsocket").string() + "\n");
    EXPECT_EQ(file_mode(data / "pgsocket"), 0700u);
    EXPECT_EQ(read_all(data / "pgdata" / "postgresql.conf").find("\nunix_socket_directories"), std::string::npos);
    EXPECT_EQ(psql(password, "show password_encryption").stdout_text, "scram-sha-256\n");
    EXPECT_EQ(
        psql(password, "select substr(rolpassword, 1, 14) from pg_authid where rolname = 'keelbay_v2'").stdout_text,
        "SCRAM-SHA-256$\n");
    EXPECT_EQ(read_all(data / "pgdata" / "pg_hba.conf"), our_pg_hba_text());
    EXPECT_EQ(file_mode(data / "pgdata" / "pg_hba.conf"), 0600u);
    // Neither the tools' password file nor hub-api's URL offers the password on the TCP port.
    EXPECT_EQ(read_all(data / "pgpass").find("127.0.0.1"), std::string::npos);
    const auto url = new_manager().db_url;
    EXPECT_EQ(url.find(password), std::string::npos) << url;
    EXPECT_EQ(url.find("127.0.0.1"), std::string::npos) << url;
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
    ::testing::internal::CaptureStderr();
    auto second = bring_up();
    const std::string warm_output = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(second) << second.error().full_text();
    // A warm start asks before it creates, and waits without connecting: the server logs neither an error nor a
    // refused session.
    for (const char* refusal : {"ERROR:", "FATAL:", "\"keelbay_v2\" already exists", "starting up"}) {
        EXPECT_EQ(warm_output.find(refusal), std::string::npos) << warm_output;
    }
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

// A cluster made with trust authentication (by hand, or by an older build) and any text in the password file: it
// is taken over, and afterwards a TCP login needs the new password; the stored text opens nothing.
TEST_F(PostgresIntegrationTest, ATrustClusterIsStartedWithOurAuthentication) {
    ASSERT_TRUE(initdb_by_hand("keelbay_v2", "trust"));
    std::ofstream(database_password_path(data)) << "anything";
    // Its configuration also names rules of its own elsewhere, and MD5 for passwords set later: neither counts.
    std::ofstream(data / "pgdata" / "open_hba.conf") << "host all all 127.0.0.1/32 trust\n";
    std::ofstream(data / "pgdata" / "postgresql.conf", std::ios::app)
        << "\nhba_file = '" << (data / "pgdata" / "open_hba.conf").string() << "'\npassword_encryption = md5\n";
    ::testing::internal::CaptureStderr();
    auto brought_up = bring_up();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(brought_up) << brought_up.error().full_text();
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with(
                   "info pg_hba.conf of the embedded database let connections in without a password "
                   "exchange (\"host") &&
               line.find("trust\"): replaced by password authentication (scram-sha-256)") != std::string::npos;
    })) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(read_all(data / "pgdata" / "pg_hba.conf"), our_pg_hba_text());
    EXPECT_FALSE(fs::exists(data / "pgdata" / "pg_hba.private.conf"));

    const auto password = read_all(database_password_path(data));
    EXPECT_EQ(password.size(), 48u);
    EXPECT_EQ(file_mode(database_password_path(data)), 0600u);
    for (const auto& attempt : {std::optional<std::string>(), std::optional<std::string>("anything")}) {
        auto refused = psql(attempt);
        EXPECT_FALSE(refused.status.success()) << attempt.value_or("(no password)");
        EXPECT_NE(refused.stderr_text.find("password"), std::string::npos) << refused.stderr_text;
    }
    EXPECT_EQ(psql(password).stdout_text, "1\n");
    EXPECT_EQ(psql(password, "show password_encryption").stdout_text, "scram-sha-256\n");
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// A cluster whose password file is gone keeps its data: it gets a new password, and a row written before is read
// after.
TEST_F(PostgresIntegrationTest, AClusterWithoutItsPasswordFileIsTakenOverWithItsData) {
    ASSERT_TRUE(bring_up());
    const auto old_password = read_all(database_password_path(data));
    ASSERT_EQ(
        psql(old_password, "create table kept (v text); insert into kept values ('written before')").status.success(),
        true);
    ASSERT_TRUE(stop_sidecars(&slot));
    fs::remove(database_password_path(data));
    fs::remove(data / "pgpass");

    auto lines_before = logs.lines().size();
    auto brought_up = bring_up();
    ASSERT_TRUE(brought_up) << brought_up.error().full_text();
    auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin() + static_cast<long>(lines_before), lines.end(),
                        "info taking over the embedded database in " + (data / "pgdata").string() +
                            " (its password file is missing, empty or unreadable): it gets a new password"),
              lines.end());
    const auto password = read_all(database_password_path(data));
    EXPECT_EQ(password.size(), 48u);
    EXPECT_NE(password, old_password);
    EXPECT_EQ(file_mode(database_password_path(data)), 0600u);
    EXPECT_EQ(psql(password, "select v from kept").stdout_text, "written before\n");
    EXPECT_FALSE(psql(old_password).status.success());
    EXPECT_TRUE(logs.contains("info boot-gating sidecar HubApi ready"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// Clusters that cannot be taken over: the start fails with what to do, and the data stays where and as it is.
TEST_F(PostgresIntegrationTest, AClusterThatCannotBeTakenOverIsKeptAndSaysWhatToDo) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string says;
    };
    const Case cases[] = {
        {"another role owns it", [&] { ASSERT_TRUE(initdb_by_hand("postgres", "trust")); },
         "it belongs to another database role than keelbay_v2. To use it with Ostrel, make keelbay_v2 its "
         "superuser"},
        {"a newer major version made it",
         [&] {
             ASSERT_TRUE(bring_up());
             ASSERT_TRUE(stop_sidecars(&slot));
             std::ofstream(data / "pgdata" / "PG_VERSION", std::ios::trunc) << "99\n";
             fs::remove(database_password_path(data));
         },
         "was made by PostgreSQL 99, and this installation runs PostgreSQL "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::create_directories(data);
        c.make();
        const auto version = read_all(data / "pgdata" / "PG_VERSION");
        ::testing::internal::CaptureStderr();
        auto refused = bring_up();
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(refused);
        const auto text = refused.error().full_text();
        EXPECT_TRUE(text.starts_with(
            "could not start the embedded services: Ostrel could not take over the embedded database in " +
            (data / "pgdata").string()))
            << text;
        EXPECT_NE(text.find("the data in it is kept as it is"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("aside"), std::string::npos) << text;
        EXPECT_EQ(read_all(data / "pgdata" / "PG_VERSION"), version);
        EXPECT_FALSE(fs::exists(data / "pgdata" / "pg_hba.private.conf"));
        EXPECT_TRUE(stop_sidecars(&slot));
    }
}

// A data folder whose path is not UTF-8 (a home folder named in another encoding) holds the cluster itself: initdb,
// postgres and pg_ctl get its very bytes, and nothing is made in the working folder.
TEST_F(PostgresIntegrationTest, ADataFolderThatIsNotUtf8HoldsTheClusterItself) {
    data = root.path() / "h\xffome" / "KeelTwo";
    fs::create_directories(data);
    const auto work = root.path() / "work";
    fs::create_directories(work);
    const auto started_in = fs::current_path();
    fs::current_path(work);
    auto brought_up = bring_up();
    fs::current_path(started_in);
    ASSERT_TRUE(brought_up) << brought_up.error().full_text();
    EXPECT_TRUE(fs::exists(data / "pgdata" / "global" / "pg_control"));
    EXPECT_EQ(psql(read_all(database_password_path(data))).stdout_text, "1\n");
    EXPECT_TRUE(stop_sidecars(&slot));
    EXPECT_FALSE(fs::exists(data / "pgdata" / "postmaster.pid")) << "pg_ctl stopped the cluster in the data folder";
    EXPECT_TRUE(fs::is_empty(work)) << "nothing lands in the working folder";
}

}  // namespace
}  // namespace ostrel::sidecars
