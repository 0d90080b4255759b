// Supervision with stand-in services and shortened timings: restarts with back-off, quick exits, crash loops,
// and the end of the task at shutdown.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "sidecars/health.h"
#include "sidecars/launch.h"
#include "sidecars/stop.h"
#include "sidecars/supervision.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class SupervisionTest : public StandinTest {
protected:
    std::vector<std::string> events;
    std::mutex events_mutex;
    SupervisionContext context{.emit =
                                   [this](std::string_view, std::string_view payload) {
                                       std::lock_guard lock(events_mutex);
                                       events.emplace_back(payload);
                                   },
                               .bin_dir = bin,
                               .data_dir = data,
                               .shutdown = std::make_shared<std::atomic<bool>>(false),
                               // Every exit counts as quick however long a loaded machine takes to start and
                               // reap a service; a test of a long run sets the start an hour back instead.
                               .timings = {.pass_interval = 20ms, .quick_exit_window = 1h, .backoff_unit = 20ms}};

    SidecarRef start(SidecarKind kind) {
        Sidecar sidecar{.kind = kind};
        auto started = spawn_sidecar(sidecar, bin, data, 8000);
        EXPECT_TRUE(started) << started.error().full_text();
        auto ref = share_sidecar(std::move(sidecar));
        context.sidecars.push_back(ref);
        return ref;
    }
    pid_t pid_of(const SidecarRef& ref) {
        auto guard = ref->lock();
        return guard->child ? guard->child->pid() : -1;
    }
    // Passes until `condition` holds, as the loop would.
    bool pass_until(const std::function<bool()>& condition) {
        return eventually([&] {
            supervise_once(context);
            return condition();
        });
    }
    void TearDown() override {
        SidecarManager manager{.sidecars = context.sidecars, .stop_timings = {.other_grace = 1s}};
        stop_all_sidecars(manager);
    }
};

TEST_F(SupervisionTest, LongRunningServiceKilledFromOutsideIsRestartedAfterOneSecond) {
    auto ref = start(SidecarKind::Syncthing);
    ref->lock()->started_at = Clock::now() - 2h;  // longer ago than the quick-exit window
    supervise_once(context);
    EXPECT_EQ(logs.count("warning sidecar Syncthing exited with signal: 9 (SIGKILL)"), 0u);
    pid_t first = pid_of(ref);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(pass_until([&] { return pid_of(ref) != first; }));
    EXPECT_TRUE(logs.contains("warning sidecar Syncthing exited with signal: 9 (SIGKILL)"));
    EXPECT_TRUE(logs.contains("warning sidecar Syncthing exited — restarting in 1s"));
    EXPECT_TRUE(logs.contains("warning restarting sidecar Syncthing"));
    auto guard = ref->lock();
    EXPECT_EQ(guard->state, SidecarState::Running);
    EXPECT_EQ(guard->quick_exits, 0u);
    EXPECT_EQ(guard->backoff_secs, 1u);
    EXPECT_TRUE(events.empty()) << "an ordinary restart sends no health event";
}

TEST_F(SupervisionTest, ServiceDyingRightAfterEveryStartGetsTwoRestartsThenTheVerdict) {
    ScopedEnv crashy("OSTREL_STANDIN_MODE_TAILSCALED", "die-after:10");
    fs::remove(bin / "tailscaled");
    fs::create_symlink(standin_path(), bin / "tailscaled");
    auto ref = start(SidecarKind::Tailscaled);
    ASSERT_TRUE(pass_until([&] { return ref->lock()->state == SidecarState::Failed; }));
    std::string detail =
        "exited within 3600s of each of 3 restarts — not restarting (see the log on standard error: tailscaled)";
    EXPECT_EQ(ref->lock()->detail, detail);
    EXPECT_EQ(logs.count("warning restarting sidecar Tailscaled"), 2u);
    EXPECT_TRUE(logs.contains("error sidecar Tailscaled is crash-looping: " + detail));
    std::vector<SidecarHealth> entries{{"Tailscaled", SidecarState::Failed, detail}};
    {
        std::lock_guard lock(events_mutex);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], sidecar_health_json(entries));
    }
    // Final: further passes leave it alone, and the health readers see the same array as the event.
    for (int i = 0; i < 5; ++i) supervise_once(context);
    EXPECT_EQ(logs.count("warning restarting sidecar Tailscaled"), 2u);
    EXPECT_EQ(sidecar_health_json(sidecar_health_entries(context.sidecars)), events[0]);
}

TEST_F(SupervisionTest, FailingRestartsBackOffDoublingUpToThirtySeconds) {
    auto ref = start(SidecarKind::Syncthing);
    ref->lock()->started_at = Clock::now() - 2h;  // it ran long: exits are not quick
    fs::remove(bin / "syncthing");
    ::kill(pid_of(ref), SIGKILL);
    ASSERT_TRUE(pass_until([&] { return logs.count("warning sidecar Syncthing exited — restarting in 30s") >= 2; }));
    const std::string prefix = "warning sidecar Syncthing exited — restarting in ";
    std::vector<std::string> delays;
    for (const auto& line : logs.lines()) {
        if (line.starts_with(prefix)) delays.push_back(line.substr(prefix.size()));
    }
    EXPECT_EQ(delays, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
    EXPECT_TRUE(logs.contains("error restart failed: spawning Syncthing"));
    EXPECT_EQ(ref->lock()->state, SidecarState::Running);
}

TEST_F(SupervisionTest, NoRestartOnceShutdownIsSet) {
    auto ref = start(SidecarKind::Syncthing);
    ref->lock()->started_at = Clock::now() - 2h;
    ::kill(pid_of(ref), SIGKILL);
    ASSERT_TRUE(pass_until([&] { return ref->lock()->restart_at.has_value(); }));
    pid_t old = pid_of(ref);
    ref->lock()->restart_at = Clock::now() - 1s;  // falls due in this pass...
    context.shutdown->store(true);                // ...but a stop began meanwhile
    supervise_once(context);
    EXPECT_EQ(pid_of(ref), old);
    EXPECT_FALSE(logs.contains("warning restarting sidecar Syncthing"));
}

// A stop that lands while a pass is under way empties records that still read Running. The pass must not take
// them for services that exited: no restart, no crash-loop verdict, no health event after a deliberate stop.
TEST_F(SupervisionTest, RecordsEmptiedByAStopAreNotTakenForExits) {
    auto ref = start(SidecarKind::Syncthing);
    ref->lock()->quick_exits = 2;  // one more quick exit would be the verdict
    context.sidecars.push_back(share_sidecar({.kind = SidecarKind::Tailscaled, .quick_exits = 2}));
    SidecarManager manager{.sidecars = context.sidecars, .shutdown = context.shutdown};
    stop_all_sidecars(manager);
    auto lines_after_stop = logs.lines().size();
    for (int i = 0; i < 3; ++i) supervise_once(context);
    EXPECT_EQ(logs.lines().size(), lines_after_stop) << logs.lines().back();
    EXPECT_TRUE(events.empty());
    for (const auto& record : context.sidecars) {
        auto guard = record->lock();
        EXPECT_EQ(guard->state, SidecarState::Running);
        EXPECT_EQ(guard->quick_exits, 2u);
        EXPECT_FALSE(guard->restart_at);
        EXPECT_FALSE(guard->child);
    }
}

// Passes racing a stop on other threads: whichever way each record's turn falls, nothing is restarted or judged.
TEST_F(SupervisionTest, PassesRacingAStopNeverRestartOrJudge) {
    fs::create_directories(data);  // the node agent's working folder
    for (int round = 0; round < 5; ++round) {
        context.sidecars.clear();
        context.shutdown = std::make_shared<std::atomic<bool>>(false);
        for (auto kind : {SidecarKind::NodeAgent, SidecarKind::Tailscaled, SidecarKind::Syncthing}) {
            start(kind)->lock()->quick_exits = 2;
        }
        SidecarManager manager{
            .sidecars = context.sidecars, .shutdown = context.shutdown, .stop_timings = {.other_grace = 1s}};
        std::atomic<bool> passing{true};
        std::thread supervisor([&] {
            while (passing) supervise_once(context);
        });
        stop_all_sidecars(manager);
        for (int i = 0; i < 20; ++i) supervise_once(context);
        passing = false;
        supervisor.join();
        for (const auto& line : logs.lines()) {
            EXPECT_EQ(line.find("exited"), std::string::npos) << line;
            EXPECT_EQ(line.find("crash-looping"), std::string::npos) << line;
        }
        EXPECT_TRUE(events.empty());
    }
}

// The count of quick exits is of consecutive ones: a long healthy run in between starts it again.
TEST_F(SupervisionTest, LongRunBetweenQuickExitsStartsTheCountAgain) {
    auto ref = start(SidecarKind::Syncthing);
    {
        ScopedEnv quick("OSTREL_STANDIN_MODE_SYNCTHING", "exit:1");
        ::kill(pid_of(ref), SIGKILL);
        // Two quick exits; the restart after the second is scheduled but not yet made.
        ASSERT_TRUE(pass_until([&] { return ref->lock()->quick_exits == 2; }));
    }
    // The service started next stays up for hours, then dies; its restart exits at once.
    ASSERT_TRUE(pass_until([&] { return !ref->lock()->restart_at; }));
    ref->lock()->started_at = Clock::now() - 3h;
    ScopedEnv quick("OSTREL_STANDIN_MODE_SYNCTHING", "exit:1");
    ::kill(pid_of(ref), SIGKILL);
    ASSERT_TRUE(pass_until([&] {
        auto guard = ref->lock();
        return guard->quick_exits == 1 || guard->state == SidecarState::Failed;
    }));
    EXPECT_EQ(ref->lock()->state, SidecarState::Running) << "one quick exit since a long run is no crash loop";
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("crash-looping"), std::string::npos) << line;
    EXPECT_TRUE(events.empty());
}

TEST_F(SupervisionTest, RecordsNotRunningAreLeftAlone) {
    context.sidecars.push_back(share_sidecar({.kind = SidecarKind::NodeAgent, .state = SidecarState::NotStarted}));
    context.sidecars.push_back(share_sidecar({.kind = SidecarKind::HubApi, .state = SidecarState::Failed}));
    for (int i = 0; i < 3; ++i) supervise_once(context);
    EXPECT_TRUE(logs.lines().empty());
}

// Every other test shrinks the timings; these are the ones the application runs with.
TEST(ProductionTimingsTest, AreTheDocumentedOnes) {
    const StopTimings stop;
    EXPECT_EQ(stop.hub_api_grace, 15s);
    EXPECT_EQ(stop.other_grace, 3s);
    EXPECT_EQ(stop.check_interval, 100ms);
    const SupervisionTimings supervision;
    EXPECT_EQ(supervision.pass_interval, 2s);
    EXPECT_EQ(supervision.quick_exit_window, 12s);
    EXPECT_EQ(supervision.backoff_unit, 1s);
    const PostgresAcceptTimings accept;
    EXPECT_EQ(accept.budget, 60s);
    EXPECT_EQ(accept.ready_poll, 10ms);
    EXPECT_EQ(accept.pause, 250ms);
    const ReadinessTimings readiness;
    EXPECT_EQ(readiness.postgres_budget, 30s);
    EXPECT_EQ(readiness.hub_api_budget, 120s);
    EXPECT_EQ(readiness.pause, 500ms);
    EXPECT_EQ(SidecarManager{}.stop_timings.hub_api_grace, 15s);
    EXPECT_EQ(SupervisionContext{}.timings.quick_exit_window, 12s);
}

// The loop on a thread pool, while other threads read health and a stop runs: the lock order under TSan.
TEST_F(SupervisionTest, LoopEndsAtShutdownWhileReadersAndAStopRun) {
    auto crashy = ScopedEnv("OSTREL_STANDIN_MODE_HUB_API", "die-after:30");
    start(SidecarKind::Syncthing);
    start(SidecarKind::HubApi);
    SidecarManager manager{.sidecars = clone_sidecar_list(context.sidecars),
                           .shutdown = context.shutdown,
                           .stop_timings = {.other_grace = 2s}};
    SidecarManagerSlot slot;
    *slot.lock() = std::move(manager);

    asio::thread_pool pool(2);
    std::atomic<bool> loop_done{false};
    asio::co_spawn(pool, supervision_loop(context), [&](std::exception_ptr) { loop_done = true; });
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            auto list = sidecar_health_snapshot(&slot);
            if (list) (void)sidecar_health_json(sidecar_health_entries(*list));
        }
    });
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(stop_sidecars(&slot));
    ASSERT_TRUE(eventually([&] { return loop_done.load(); }));
    reading = false;
    reader.join();
    pool.join();
    EXPECT_TRUE(logs.contains("info supervision loop exiting (shutdown)"));
    for (const auto& ref : context.sidecars) EXPECT_FALSE(ref->lock()->child);
}

}  // namespace
}  // namespace ostrel::sidecars
