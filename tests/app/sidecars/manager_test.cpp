// The sidecar slot and manager: installation (and replacement), snapshots, additions and the shell's stop.
#include <gtest/gtest.h>

#include <thread>

#include "sidecars/launch.h"
#include "sidecars/manager.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class ManagerTest : public StandinTest {
protected:
    SidecarManagerSlot slot;

    SidecarManager new_manager() {
        return SidecarManager{.bin_dir = bin,
                              .data_dir = data,
                              .db_url = "postgresql://db",
                              .pairing_code = "code",
                              .hub_api_url = "http://hub:8000",
                              .api_port = 8000,
                              .role = Role::Server,
                              .stop_timings = {.other_grace = 1s}};
    }
};

// A null slot and an empty slot both give errors or false instead of crashing, and none of these
// calls writes a log line; only a poisoned lock makes stop_sidecars log an error.
TEST_F(ManagerTest, SlotProblemsAreErrorsNotCrashes) {
    EXPECT_EQ(install_sidecar_manager(nullptr, new_manager()).error().full_text(),
              "sidecar state was not initialised during setup");
    EXPECT_EQ(sidecar_health_snapshot(nullptr).error().full_text(), "sidecar state was not initialised during setup");
    EXPECT_EQ(sidecar_health_snapshot(&slot).error().full_text(), "no sidecar manager has been installed yet");
    EXPECT_FALSE(stop_sidecars(nullptr));
    EXPECT_FALSE(stop_sidecars(&slot));
    EXPECT_TRUE(logs.lines().empty());

    // Once the lock is poisoned, each entry point reports that instead of acting on the slot.
    slot.poison_for_testing();
    EXPECT_EQ(install_sidecar_manager(&slot, new_manager()).error().full_text(), "sidecar state lock is poisoned");
    EXPECT_EQ(sidecar_health_snapshot(&slot).error().full_text(), "sidecar state lock is poisoned");
    EXPECT_FALSE(stop_sidecars(&slot));
    EXPECT_TRUE(logs.contains("error sidecar state lock is poisoned — cannot stop sidecars"));
}

TEST_F(ManagerTest, FailedAdditionIsRecordedAndTheNextStillStarts) {
    ASSERT_TRUE(install_sidecar_manager(&slot, new_manager()));
    // Without the tailscaled binary its spawn fails with ENOENT, while the syncthing binary is
    // still there.
    fs::remove(bin / "tailscaled");
    ASSERT_TRUE(with_installed_manager(&slot, [](SidecarManager& manager) -> Result<void> {
        // The additions return nothing that is checked here: a failed spawn has to appear as a
        // Failed record and must not keep the next addition from running.
        add_and_spawn_sidecar(manager, SidecarKind::Tailscaled);
        add_and_spawn_sidecar(manager, SidecarKind::Syncthing);
        return {};
    }));
    // The snapshot holds both records in the order they were added, including the failed one.
    auto list = sidecar_health_snapshot(&slot).value();
    ASSERT_EQ(list.size(), 2u);
    std::string detail = "spawning Tailscaled: spawn tailscaled: No such file or directory (os error 2)";
    {
        auto tailscaled = list[0]->lock();
        EXPECT_EQ(tailscaled->state, SidecarState::Failed);
        EXPECT_EQ(tailscaled->detail, detail);
        EXPECT_EQ(tailscaled->db_url, "postgresql://db");
        EXPECT_EQ(tailscaled->api_url, "http://127.0.0.1:8000");
    }
    EXPECT_TRUE(list[1]->lock()->child);
    EXPECT_TRUE(logs.contains("error sidecar Tailscaled failed to spawn: " + detail));

    // The snapshot shares the records: a change through the manager's list is visible in the copy at once.
    ASSERT_TRUE(with_installed_manager(&slot, [](SidecarManager& manager) -> Result<void> {
        manager.sidecars[1]->lock()->detail = "seen";
        return {};
    }));
    EXPECT_EQ(list[1]->lock()->detail, "seen");
    EXPECT_TRUE(stop_sidecars(&slot));
    EXPECT_TRUE(logs.contains("info stopping sidecars"));
}

TEST_F(ManagerTest, ReplacingAManagerStopsItsChildrenFirst) {
    ASSERT_TRUE(install_sidecar_manager(&slot, new_manager()));
    // Captured inside the lambda and checked after the replacement, once the old manager is no
    // longer reachable through the slot.
    std::shared_ptr<std::atomic<bool>> old_shutdown;
    pid_t old_group = -1;
    ASSERT_TRUE(with_installed_manager(&slot, [&](SidecarManager& manager) -> Result<void> {
        add_and_spawn_sidecar(manager, SidecarKind::Syncthing);
        // The child's pid is later checked as a process group id, so the child leads its own
        // group.
        old_group = manager.sidecars[0]->lock()->child->pid();
        old_shutdown = manager.shutdown;
        return {};
    }));
    // Installing over a manager first stops it: its shared shutdown flag is set, its group is
    // gone, and the new manager starts with no sidecars.
    ASSERT_TRUE(install_sidecar_manager(&slot, new_manager()));
    EXPECT_TRUE(logs.contains("warning replacing an existing sidecar manager — stopping its children first"));
    EXPECT_TRUE(old_shutdown->load());
    EXPECT_FALSE(group_alive(old_group));
    EXPECT_TRUE(sidecar_health_snapshot(&slot).value().empty());
}

// A bring-up phase holds the slot while `syncthing generate` runs; a stop must not wait behind it. The stop ends the
// generate (its whole group) at once, and the phase records Syncthing as not started for that reason, rather than
// after generate's own time limit.
TEST_F(ManagerTest, AStopEndsAGenerateThatNeverEnds) {
    ScopedEnv generate("OSTREL_STANDIN_GENERATE", "hang");
    ASSERT_TRUE(install_sidecar_manager(&slot, new_manager()));
    // The bring-up runs on its own thread and holds the slot through with_installed_manager while
    // generate hangs; the stop on the main thread must still get through.
    std::thread boot([&] {
        (void)with_installed_manager(&slot, [](SidecarManager& manager) -> Result<void> {
            add_and_spawn_sidecar(manager, SidecarKind::Syncthing);
            return {};
        });
    });
    ASSERT_TRUE(eventually([&] { return !read_records(records, "syncthing-generate").empty(); }, 60s));
    const pid_t generate_pid = read_records(records, "syncthing-generate").front()["pid"].get<pid_t>();
    // The boot thread is joined only after the stop, because that thread ends only once the stop
    // has ended generate.
    EXPECT_TRUE(stop_sidecars(&slot));
    boot.join();
    EXPECT_FALSE(process_running(generate_pid));
    EXPECT_FALSE(group_alive(generate_pid));
    auto list = sidecar_health_snapshot(&slot).value();
    ASSERT_EQ(list.size(), 1u);
    auto syncthing = list[0]->lock();
    // The detail chains each context, from the spawn down to generate, and ends with the stop as
    // the reason.
    EXPECT_EQ(syncthing->state, SidecarState::Failed);
    EXPECT_EQ(syncthing->detail,
              "spawning Syncthing: spawn syncthing: securing Syncthing's GUI: syncthing generate was ended: the "
              "services are being stopped");
    EXPECT_TRUE(read_records(records, "syncthing").empty()) << "Syncthing itself never started";
}

}  // namespace
}  // namespace ostrel::sidecars
