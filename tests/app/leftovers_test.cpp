// What an earlier run left running: the record of started services, and the clearing at the next bring-up, which
// ends only groups whose leader is still the recorded process of the recorded program.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "sidecars/leftovers.h"
#include "test_support/temp_dir.h"

namespace ostrel::sidecars {
namespace {

using namespace std::chrono_literals;

// A `sleep` that leads its own session and group and is not this process's child, like a service whose
// application was killed.
pid_t orphaned_sleeper() {
    FILE* out = ::popen("setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!", "r");
    char line[32] = {};
    if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr) return -1;
    ::pclose(out);
    const pid_t pid = std::stoi(line);
    // setsid has run once the process is its own group leader.
    for (int i = 0; i < 100; ++i) {
        auto facts = process_facts(pid);
        if (facts && facts->group == pid && facts->program && facts->program->filename() == "sleep") break;
        std::this_thread::sleep_for(10ms);
    }
    return pid;
}

bool alive(pid_t pid) {
    auto facts = process_facts(pid);
    return facts && !facts->zombie;
}

TEST(RecordedGroupsTest, RoundTripAndDamagedLinesAreSkipped) {
    const std::vector<RecordedGroup> groups = {{"HubApi", 4242, 123456, "/opt/app/binaries/hub-api"},
                                               {"Syncthing", 99, 7, "/usr/bin/sync thing"}};
    EXPECT_EQ(parse_recorded_groups(format_recorded_groups(groups)), groups);
    EXPECT_EQ(parse_recorded_groups("HubApi 12 x /a\nHubApi 1 5 /a\nHubApi -3 5 /a\nHubApi 12 5 relative\n\n"),
              std::vector<RecordedGroup>{});
}

TEST(LeftoverServicesTest, EndsTheRecordedGroupOfAnEarlierRunAndEmptiesTheRecord) {
    test::TempDir data("ostrel-leftovers");
    const pid_t pid = orphaned_sleeper();
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(alive(pid));
    record_service_group(data.path(), SidecarKind::Syncthing, pid);
    EXPECT_EQ(::access((data.path() / kServiceGroupsFileName).c_str(), R_OK), 0);

    clear_leftover_services(data.path() / "binaries", data.path());
    for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(test::read_all(data.path() / kServiceGroupsFileName), "");
}

TEST(LeftoverServicesTest, AReusedIdOrAnotherProgramIsLeftAlone) {
    test::TempDir data("ostrel-leftovers");
    const pid_t pid = orphaned_sleeper();
    ASSERT_GT(pid, 1);
    auto facts = process_facts(pid);
    ASSERT_TRUE(facts && facts->program);
    // The same id with another start time (the id was handed out again), and the same process recorded as
    // another program.
    const std::vector<RecordedGroup> groups = {{"HubApi", pid, facts->start_time + 1, *facts->program},
                                               {"Syncthing", pid, facts->start_time, "/usr/bin/syncthing"}};
    ASSERT_TRUE(write_private_file_atomically(data.path() / kServiceGroupsFileName, format_recorded_groups(groups)));
    clear_leftover_services(data.path() / "binaries", data.path());
    EXPECT_TRUE(alive(pid));
    ::kill(-pid, SIGKILL);
}

}  // namespace
}  // namespace ostrel::sidecars
