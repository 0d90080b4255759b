// Stopping: TERM to each group in reverse start order, the grace period, KILL, pg_ctl for PostgreSQL, and
// nothing left in the process table afterwards.
#include <gtest/gtest.h>

#include <fstream>

#include "sidecars/launch.h"
#include "sidecars/stop.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class StopTest : public StandinTest {
protected:
    // Stand-ins that exit on TERM do so well within these graces however slow the machine; a test of a grace that
    // runs out shortens it for a stand-in that ignores TERM.
    SidecarManager manager{
        .bin_dir = bin, .data_dir = data, .stop_timings = {.hub_api_grace = kPatience, .other_grace = kPatience}};
    std::vector<pid_t> groups;

    void SetUp() override {
        StandinTest::SetUp();
        fs::create_directories(data);
    }

    void add(SidecarKind kind) {
        Sidecar sidecar{.kind = kind};
        ASSERT_TRUE(spawn_sidecar(sidecar, bin, data, 8000));
        groups.push_back(sidecar.child->pid());
        manager.sidecars.push_back(share_sidecar(std::move(sidecar)));
    }
    std::vector<std::string> stop_lines() {
        std::vector<std::string> found;
        for (const auto& line : logs.lines()) {
            if (line.find("stopped") != std::string::npos || line.find("SIGTERM") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
};

TEST_F(StopTest, StopsInReverseOrderAndLeavesNoProcessOfAnyGroup) {
    add(SidecarKind::NodeAgent);
    add(SidecarKind::Tailscaled);
    add(SidecarKind::Syncthing);
    manager.sidecars.insert(manager.sidecars.begin(),
                            share_sidecar({.kind = SidecarKind::HubApi, .state = SidecarState::NotStarted}));
    // Each stand-in must be up, its TERM handler installed, before the stop: a TERM that lands while a slow
    // (sanitized) binary is still starting ends it by the signal instead of a clean exit. They record themselves
    // and tailscaled creates its socket only after installing the handler. The graces are long, so however long
    // a loaded machine takes to run the handlers, each ends by its own clean exit.
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "tailscale" / "tailscaled.sock"); }));
    ASSERT_TRUE(eventually([&] { return !read_records(records, "keelbay-v2-agent").empty(); }));
    ASSERT_TRUE(eventually([&] { return !read_records(records, "syncthing").empty(); }));
    stop_all_sidecars(manager);
    EXPECT_EQ(stop_lines(), (std::vector<std::string>{"info sidecar Syncthing stopped (exit status: 0)",
                                                      "info sidecar Tailscaled stopped (exit status: 0)",
                                                      "info sidecar NodeAgent stopped (exit status: 0)"}));
    for (pid_t group : groups) EXPECT_FALSE(group_alive(group)) << group;
    EXPECT_TRUE(manager.shutdown->load());
    for (const auto& ref : manager.sidecars) {
        EXPECT_FALSE(ref->lock()->child);
    }
    EXPECT_EQ(manager.sidecars[1]->lock()->state, SidecarState::Running) << "a stop leaves the state as it was";
    EXPECT_TRUE(read_records(records, "pg_ctl").empty()) << "no pg_ctl without PostgreSQL";

    // A second stop finds no child anywhere and signals nothing.
    auto before = logs.lines().size();
    stop_all_sidecars(manager);
    EXPECT_EQ(logs.lines().size(), before);
}

TEST_F(StopTest, HubApiThatExitsOnTermIsStoppedAtTheFirstCheck) {
    add(SidecarKind::HubApi);
    ASSERT_TRUE(eventually([&] { return !read_records(records, "hub-api").empty(); }));
    auto started = std::chrono::steady_clock::now();
    stop_all_sidecars(manager);
    EXPECT_LT(std::chrono::steady_clock::now() - started, manager.stop_timings.hub_api_grace)
        << "waited out the grace period";
    EXPECT_EQ(stop_lines(), std::vector<std::string>{"info sidecar HubApi stopped (exit status: 0)"});
}

TEST_F(StopTest, ServiceIgnoringTermIsKilledAfterItsGracePeriod) {
    ScopedEnv stubborn("OSTREL_STANDIN_MODE_SYNCTHING", "ignore-term");
    manager.stop_timings.other_grace = 500ms;  // runs out for certain: nothing ends the stand-in but the KILL
    add(SidecarKind::Syncthing);
    // It ignores TERM once it has recorded itself.
    ASSERT_TRUE(eventually([&] { return !read_records(records, "syncthing").empty(); }));
    stop_all_sidecars(manager);
    EXPECT_EQ(stop_lines(),
              std::vector<std::string>{"warning sidecar Syncthing did not exit on SIGTERM — SIGKILL (group)"});
    EXPECT_FALSE(group_alive(groups[0]));
}

TEST_F(StopTest, ChildWhoseExitWasAlreadyCollectedIsReportedStopped) {
    ScopedEnv quick("OSTREL_STANDIN_MODE_SYNCTHING", "exit:4");
    add(SidecarKind::Syncthing);
    ASSERT_TRUE(eventually([&] { return manager.sidecars[0]->lock()->child->try_wait().value().has_value(); }));
    stop_all_sidecars(manager);
    EXPECT_EQ(stop_lines(), std::vector<std::string>{"info sidecar Syncthing stopped (exit status: 4)"});
}

// A service may leave helpers in its group that outlive it or ignore TERM: the group's KILL ends them, whether
// the leader exits on TERM or has to be killed when its grace period runs out.
TEST_F(StopTest, GroupMembersIgnoringTermDieWithTheGroup) {
    ScopedEnv member("OSTREL_STANDIN_MEMBER_SYNCTHING", "ignore-term");
    for (const char* leader_mode : {"serve", "ignore-term"}) {
        SCOPED_TRACE(leader_mode);
        ScopedEnv leader("OSTREL_STANDIN_MODE_SYNCTHING", leader_mode);
        // A leader ignoring TERM is killed when a short grace runs out; one that exits on TERM has all the time.
        manager.stop_timings.other_grace = std::string_view(leader_mode) == "ignore-term" ? 500ms : kPatience;
        fs::remove_all(records);
        fs::create_directories(records);
        manager.sidecars.clear();
        add(SidecarKind::Syncthing);
        ASSERT_TRUE(eventually([&] { return !read_records(records, "syncthing").empty(); }));
        pid_t member_pid = read_records(records, "syncthing")[0]["member"];
        ASSERT_TRUE(process_running(member_pid));
        stop_all_sidecars(manager);
        EXPECT_TRUE(eventually([&] { return !process_running(member_pid); })) << "the group was not killed";
        if (process_running(member_pid)) ::kill(member_pid, SIGKILL);
    }
}

// Once a leader's exit has been collected its id may name another program's group, so the stop signals no group:
// a process still in the old group is left as it is.
TEST_F(StopTest, GroupOfALeaderAlreadyCollectedIsNotSignalled) {
    ScopedEnv member("OSTREL_STANDIN_MEMBER_SYNCTHING", "ignore-term");
    ScopedEnv leader("OSTREL_STANDIN_MODE_SYNCTHING", "exit:0");
    add(SidecarKind::Syncthing);
    ASSERT_TRUE(eventually([&] { return manager.sidecars[0]->lock()->child->try_wait().value().has_value(); }));
    pid_t stray = read_records(records, "syncthing").at(0)["member"];
    stop_all_sidecars(manager);
    EXPECT_EQ(stop_lines(), std::vector<std::string>{"info sidecar Syncthing stopped (exit status: 0)"});
    EXPECT_TRUE(left_alone(stray)) << "a signal went to the group of a collected leader";
    ::kill(stray, SIGKILL);
}

TEST_F(StopTest, PostgresIsStoppedWithPgCtlEvenWithoutAChild) {
    fs::create_symlink(standin_path(), bin / "pg_ctl");
    ScopedEnv quick("OSTREL_STANDIN_MODE_PG_CTL", "exit:1");  // its failure is ignored
    std::ofstream(data / "postgres-password") << "pw";
    manager.sidecars.push_back(share_sidecar({.kind = SidecarKind::Postgres}));
    stop_all_sidecars(manager);
    stop_all_sidecars(manager);
    auto runs = read_records(records, "pg_ctl");
    ASSERT_EQ(runs.size(), 2u) << "pg_ctl runs at every stop";
    EXPECT_EQ(runs[0]["argv"], nlohmann::json({(bin / "pg_ctl").string(), "stop", "-D", (data / "pgdata").string(),
                                               "-m", "fast", "-t", "20"}));
    EXPECT_EQ(runs[0]["env"]["LC_ALL"], "C");
    EXPECT_EQ(runs[0]["env"]["PGPASSFILE"], (data / "pgpass").string());
}

}  // namespace
}  // namespace ostrel::sidecars
