// createdb against a server that listens but is still starting: asked again until it answers or the budget ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "sidecars/database.h"
#include "sidecars/stop.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
using namespace std::chrono_literals;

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

// The wait for connections and createdb share one budget: createdb gets what the wait left, not a fresh one. Here
// PostgreSQL listens but never takes a session. The budget's clock is the test's: it stands still once the budget
// has been set until PostgreSQL listens, then nine of the budget's ten minutes have gone, and each createdb run
// takes another 30 s. What is left is spent during the third run; a fresh budget for createdb would allow twenty.
TEST(BootGatingStartTest, CreatedbGetsOnlyWhatIsLeftOfTheStartUpBudget) {
    TempDir root;
    auto bin = make_bin_dir(root.path());
    fs::create_symlink(standin_path(), bin / "postgres");
    const auto runs = root.path() / "runs";
    std::ofstream(bin / "createdb") << "#!/bin/sh\necho run >> '" << runs.string() << "'\necho '" << kStartingUp
                                    << "' >&2\nexit 1\n";
    fs::permissions(bin / "createdb", fs::perms::owner_all);
    const auto run_count = [&] {
        const auto text = read_all(runs);
        return std::count(text.begin(), text.end(), '\n');
    };
    ScopedEnv postgres_mode("OSTREL_STANDIN_MODE_POSTGRES", "http:54329");  // accepts connections, takes no session
    SidecarManager manager{.bin_dir = bin,
                           .data_dir = root.path() / "data",
                           .role = Role::Server,
                           .stop_timings = {.other_grace = kPatience}};
    fs::create_directories(manager.data_dir);
    const auto start = std::chrono::steady_clock::now();
    bool budget_set = false;
    bool listened = false;
    const PostgresAcceptTimings timings{.budget = 10min, .pause = 10ms, .now = [&] {
                                            if (!budget_set) {
                                                budget_set = true;
                                                return start;
                                            }
                                            listened = listened || accepts(54329);
                                            return listened ? start + 9min + run_count() * 30s : start;
                                        }};
    auto result = start_boot_gating_sidecars(manager, timings);
    stop_all_sidecars(manager);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), std::string("createdb failed: ") + kStartingUp + "\n");
    EXPECT_EQ(run_count(), 3);
    ASSERT_EQ(manager.sidecars.size(), 1u) << "hub-api is not started";
}

// A server that ends before it listens fails the start at once, with its exit, instead of at the end of the budget:
// the budget's clock stands still here, so only the exit can end the wait.
TEST(BootGatingStartTest, APostgresThatExitsFailsTheStartAtOnce) {
    TempDir root;
    auto bin = make_bin_dir(root.path());
    std::ofstream(bin / "postgres") << "#!/bin/sh\necho 'could not find the database system' >&2\nexit 2\n";
    fs::permissions(bin / "postgres", fs::perms::owner_all);
    SidecarManager manager{.bin_dir = bin,
                           .data_dir = root.path() / "data",
                           .role = Role::Server,
                           .stop_timings = {.other_grace = kPatience}};
    fs::create_directories(manager.data_dir);
    const auto start = std::chrono::steady_clock::now();
    auto result = start_boot_gating_sidecars(manager, {.budget = 1s, .pause = 50ms, .now = [start] { return start; }});
    stop_all_sidecars(manager);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().full_text().starts_with("postgres exited (")) << result.error().full_text();
    EXPECT_NE(result.error().full_text().find("before it accepted connections on 127.0.0.1:54329"), std::string::npos);
    ASSERT_EQ(manager.sidecars.size(), 1u) << "hub-api is not started";
}

}  // namespace
}  // namespace ostrel::sidecars
