// createdb against a server that listens but is still starting: asked again until it answers or the budget ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "sidecars/cluster_files.h"
#include "sidecars/database.h"
#include "sidecars/launch.h"
#include "sidecars/stop.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1:port that accepts nothing, held for the object's lifetime.
class TestListener {
public:
    explicit TestListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
            std::abort();
        }
    }
    ~TestListener() { ::close(fd_); }
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

private:
    int fd_;
};

constexpr const char* kStartingUp =
    "createdb: error: connection to server at \"127.0.0.1\", port 54329 failed: FATAL:  the database system is "
    "starting up";

class CreateDatabaseTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path bin = root.path();
    fs::path runs = root.path() / "runs";
    LogCapture logs;
    SidecarManager manager{.bin_dir = bin, .data_dir = root.path() / "data"};

    // A createdb that answers `starting_up_runs` times as a starting server, then `final_error` (success when empty).
    void script_createdb(int starting_up_runs, const std::string& final_error) {
        std::ofstream script(bin / "createdb");
        script << "#!/bin/sh\necho run >> '" << runs.string() << "'\n"
               << "if [ \"$(wc -l < '" << runs.string() << "')\" -le " << starting_up_runs << " ]; then\n"
               << "  echo '" << kStartingUp << "' >&2; exit 1\nfi\n";
        if (!final_error.empty()) script << "echo '" << final_error << "' >&2; exit 1\n";
        script.close();
        fs::permissions(bin / "createdb", fs::perms::owner_all);
    }
    int run_count() {
        const auto text = read_all(runs);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(CreateDatabaseTest, AskedAgainWhileTheServerIsStartingAndFailsOnlyForOtherReasons) {
    struct Case {
        const char* name;
        int starting_up_runs;
        std::string final_error;
        int runs;
        std::string error;  // empty: success
    };
    const PostgresAcceptTimings timings{.budget = kPatience, .pause = 10ms};
    for (const auto& c : {
             Case{"ready on the third run", 2, "", 3, ""},
             Case{"exists once started", 1, "createdb: error: database \"keelbay_v2\" already exists", 2, ""},
             Case{"refused at once", 0, "createdb: error: password authentication failed", 1,
                  "createdb failed: createdb: error: password authentication failed\n"},
             Case{"starting, then refused", 1, "createdb: error: password authentication failed", 2,
                  "createdb failed: createdb: error: password authentication failed\n"},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove(runs);
        script_createdb(c.starting_up_runs, c.final_error);
        auto created = create_hub_database(manager, std::chrono::steady_clock::now() + timings.budget, timings);
        EXPECT_EQ(run_count(), c.runs);
        if (c.error.empty()) {
            EXPECT_TRUE(created) << created.error().full_text();
        } else {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().full_text(), c.error);
        }
    }
}

TEST_F(CreateDatabaseTest, AServerThatNeverFinishesStartingFailsOnceTheBudgetIsSpent) {
    script_createdb(1000000, "");
    // The budget's clock moves only with the runs, a minute each: the budget is spent during the third run
    // however long a run takes, and each run still has the whole time it is given.
    const auto start = std::chrono::steady_clock::now();
    const PostgresAcceptTimings timings{.pause = 20ms, .now = [&] { return start + run_count() * 1min; }};
    auto created = create_hub_database(manager, start + 150s, timings);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().full_text(), std::string("createdb failed: ") + kStartingUp + "\n");
    EXPECT_EQ(run_count(), 3);
}

// A createdb that never answers is stopped when the start-up budget runs out; it must not hold the sidecar slot
// (and so every stop) for longer.
TEST_F(CreateDatabaseTest, AHungCreatedbIsStoppedWhenTheBudgetRunsOut) {
    std::ofstream(bin / "createdb") << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(bin / "createdb", fs::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    auto created = create_hub_database(manager, started + 300ms, {.pause = 20ms});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().full_text(),
              "createdb did not finish before PostgreSQL's start-up time ran out, and was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience) << "createdb ran to its own end";
}

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The files of a cluster that has our authentication and its password, so that a start takes nothing over.
void make_our_cluster(const fs::path& data_dir) {
    fs::create_directories(data_dir / "pgdata");
    std::ofstream(data_dir / "pgdata" / "PG_VERSION") << "15\n";
    ASSERT_TRUE(write_our_pg_hba(data_dir / "pgdata"));
    std::ofstream(database_password_path(data_dir)) << "pw\n";
}

// A postgres that says in postmaster.pid, after `delay_s` seconds, that it is ready, and then serves until stopped.
void script_ready_postgres(const fs::path& bin, int delay_s) {
    std::ofstream(bin / "postgres") << "#!/bin/sh\nwhile [ \"$1\" != -D ]; do shift; done\nsleep " << delay_s
                                    << "\nprintf '%s\\n%s\\n0\\n54329\\n\\n127.0.0.1\\n0 0\\nready   \\n' $$ \"$2\" "
                                       ">\"$2/postmaster.pid\"\nexec sleep 60\n";
    fs::permissions(bin / "postgres", fs::perms::owner_all);
}

// The wait for the server and createdb share one budget: createdb gets what the wait left, not a fresh one. Here
// PostgreSQL is ready at once and never takes a session. The budget's clock is the test's: it stands still once the
// budget has been set until the server says it is ready, then nine of the budget's ten minutes have gone, and each
// createdb run takes another 30 s. What is left is spent during the third run; a fresh budget would allow twenty.
TEST(BootGatingStartTest, CreatedbGetsOnlyWhatIsLeftOfTheStartUpBudget) {
    TempDir root;
    auto bin = make_bin_dir(root.path());
    script_ready_postgres(bin, 0);
    const auto runs = root.path() / "runs";
    std::ofstream(bin / "createdb") << "#!/bin/sh\necho run >> '" << runs.string() << "'\necho '" << kStartingUp
                                    << "' >&2\nexit 1\n";
    fs::permissions(bin / "createdb", fs::perms::owner_all);
    const auto run_count = [&] {
        const auto text = read_all(runs);
        return std::count(text.begin(), text.end(), '\n');
    };
    SidecarManager manager{.bin_dir = bin,
                           .data_dir = root.path() / "data",
                           .role = Role::Server,
                           .stop_timings = {.other_grace = kPatience}};
    make_our_cluster(manager.data_dir);
    const auto pid_file = manager.data_dir / "pgdata" / "postmaster.pid";
    const auto start = std::chrono::steady_clock::now();
    bool budget_set = false;
    bool ready = false;
    const PostgresAcceptTimings timings{.budget = 10min, .pause = 10ms, .now = [&] {
                                            if (!budget_set) {
                                                budget_set = true;
                                                return start;
                                            }
                                            ready = ready || fs::exists(pid_file);
                                            return ready ? start + 9min + run_count() * 30s : start;
                                        }};
    auto result = start_boot_gating_sidecars(manager, timings);
    stop_all_sidecars(manager);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), std::string("createdb failed: ") + kStartingUp + "\n");
    EXPECT_EQ(run_count(), 3);
    ASSERT_EQ(manager.sidecars.size(), 1u) << "hub-api is not started";
}

// Something accepting on the port is not the server: with nothing in postmaster.pid, the wait runs out.
TEST(BootGatingStartTest, AnAcceptOnThePortIsNotTheServerBeingReady) {
    TempDir root;
    auto bin = make_bin_dir(root.path());
    fs::create_symlink(standin_path(), bin / "postgres");
    ScopedEnv postgres_mode("OSTREL_STANDIN_MODE_POSTGRES", "http:54329");  // accepts connections, writes no pid file
    SidecarManager manager{
        .bin_dir = bin, .data_dir = root.path() / "data", .role = Role::Server, .stop_timings = {.other_grace = 1s}};
    make_our_cluster(manager.data_dir);
    auto result = start_boot_gating_sidecars(manager, {.budget = 1s, .pause = 50ms});
    stop_all_sidecars(manager);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "postgres never accepted connections on 127.0.0.1:54329");
    ASSERT_EQ(manager.sidecars.size(), 1u) << "hub-api is not started";
}

// A server that ends before it is ready fails the start at once, with its exit and what most likely stopped it,
// instead of at the end of the budget: the port held by another program (named with its account and, where this
// account may see it, its process), or else the server's own messages.
TEST(BootGatingStartTest, APostgresThatExitsFailsTheStartAtOnceSayingWhy) {
    struct Case {
        const char* name;
        bool port_held;
        std::string says;
    };
    for (const auto& c : {Case{"the port is free", false,
                               "PostgreSQL could not start the embedded database in {}; its own messages, just before "
                               "this in the log, say why. The data is kept as it is"},
                          Case{"another program holds the port", true,
                               "the embedded database's port 127.0.0.1:54329 is held by another program (account "}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        auto bin = make_bin_dir(root.path());
        std::ofstream(bin / "postgres") << "#!/bin/sh\necho 'could not create any TCP/IP sockets' >&2\nexit 2\n";
        fs::permissions(bin / "postgres", fs::perms::owner_all);
        SidecarManager manager{.bin_dir = bin,
                               .data_dir = root.path() / "data",
                               .role = Role::Server,
                               .stop_timings = {.other_grace = 1s}};
        make_our_cluster(manager.data_dir);
        std::optional<TestListener> holder;
        if (c.port_held) holder.emplace(54329);
        const auto started = std::chrono::steady_clock::now();
        // The budget's clock stands still: only the server's exit can end the wait.
        const auto start = std::chrono::steady_clock::now();
        auto result =
            start_boot_gating_sidecars(manager, {.budget = 20s, .pause = 50ms, .now = [start] { return start; }});
        auto took = std::chrono::steady_clock::now() - started;
        stop_all_sidecars(manager);
        ASSERT_FALSE(result);
        const auto text = result.error().full_text();
        EXPECT_TRUE(
            text.starts_with("postgres exited (exit status: 2) before it accepted connections on "
                             "127.0.0.1:54329: "))
            << text;
        EXPECT_NE(text.find(fmt::format(fmt::runtime(c.says), (manager.data_dir / "pgdata").string())),
                  std::string::npos)
            << text;
        if (c.port_held) {
            // This test's own listener: its process is readable, so it is named too.
            EXPECT_NE(text.find(fmt::format(", process {} (", ::getpid())), std::string::npos) << text;
        }
        EXPECT_LT(took, 5s);
        ASSERT_EQ(manager.sidecars.size(), 1u) << "hub-api is not started";
    }
}

}  // namespace
}  // namespace ostrel::sidecars
