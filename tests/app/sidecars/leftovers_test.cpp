// What an earlier run left running: the record of started services, and the clearing at the next bring-up, which
// ends a whole group only while its leader is the recorded process, ends members of a group whose leader is gone
// only on their own proof, and trusts no file of the data folder that this account did not write.
//
// These tests run in a PID namespace of their own (see CMakeLists.txt): there they can hand a freed process id to
// a process of their choosing through /proc/sys/kernel/ns_last_pid, as the system would hand it to any job.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "sidecars/launch.h"
#include "sidecars/leftovers.h"
#include "sidecars/manager.h"
#include "sidecars/stop.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr uid_t kOtherAccount = 65534;  // nobody

// Leftovers end within a fraction of a second here; what a grace period is for is tested on its own.
constexpr StopTimings kQuick{.hub_api_grace = 300ms, .other_grace = 300ms, .check_interval = 20ms};

// Root of the system itself (not of a user namespace, where other accounts have no ids) can make files and
// processes of another account.
bool can_act_as_another_account() {
    return ::geteuid() == 0 && read_all("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

bool running(pid_t pid) {
    auto facts = process_facts(pid);
    return facts && !facts->zombie;
}

void copy_program(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// A process started through a shell that leads its own session and group and is not this process's child, like a
// service whose application was killed. Teardown ends it through its handle, which never reaches a later holder
// of its id.
struct Orphan {
    pid_t pid = -1;
    ProcessHandle handle;
};

class LeftoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin / "pgsql");
        fs::create_directories(pg);
        fs::create_directories(data / "pgdata");
        fs::create_directories(elsewhere);
        copy_program("/usr/bin/sleep", bin / "tailscaled");
        copy_program("/bin/sh", bin / "hub-api");
        copy_program("/bin/sh", bin / "syncthing");
        copy_program("/usr/bin/sleep", pg / "postgres");
        std::ofstream(bin / "pgsql" / "BINDIR") << pg.string() << "\n";
        // Records how it was called; stopping the server is left to the test.
        write_script(pg / "pg_ctl", "printf '%s\\n' \"$@\" >" + (root.path() / "pg_ctl.args").string() +
                                        "\nprintf '%s' \"$LC_ALL\" >" + (root.path() / "pg_ctl.lc_all").string() +
                                        "\n");
    }

    void TearDown() override {
        for (auto& orphan : orphans) (void)orphan.handle.signal(SIGKILL);
        for (auto& handle : others) (void)handle.signal(SIGKILL);
        for (pid_t child : own_children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    // Runs `command` (a shell command line whose first word is the program) as an orphan; answers it once it has
    // become its own group leader running `program`.
    pid_t start_orphan(const std::string& command, const fs::path& program) {
        FILE* out = ::popen(("setsid " + command + " </dev/null >/dev/null 2>&1 & echo $!").c_str(), "r");
        char line[32] = {};
        if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr) return -1;
        ::pclose(out);
        const pid_t pid = std::stoi(line);
        orphans.push_back({pid, ProcessHandle(pid)});
        const auto expected = fs::canonical(program);
        eventually([&] {
            auto facts = process_facts(pid);
            return facts && facts->group == pid && facts->program == expected;
        });
        return pid;
    }

    // Kills an orphan and waits until the system has taken its id back.
    void end_and_reap(pid_t pid) {
        for (auto& orphan : orphans) {
            if (orphan.pid == pid) (void)orphan.handle.signal(SIGKILL);
        }
        ASSERT_TRUE(eventually([&] { return !process_facts(pid); })) << pid << " was never reaped";
    }

    void write_record(const ServiceRecord& record) {
        ASSERT_TRUE(write_private_file_atomically(data / kServiceGroupsFileName, format_service_record(record)));
    }

    // The clear, on a thread of its own: one that is still blocked after a generous limit fails the test (and a
    // FIFO it may wait on is opened for writing, which lets it go).
    void clear(const StopTimings& timings = kQuick) {
        auto done = std::async(std::launch::async, [&] { clear_leftover_services(bin, data, timings); });
        if (done.wait_for(60s) == std::future_status::timeout) {
            ADD_FAILURE() << "the clear of leftovers hangs";
            for (const auto& fifo : {data / kServiceGroupsFileName, data / "pgdata" / "postmaster.pid"}) {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        }
        done.wait();
    }

    bool warned_ignoring(const fs::path& path) {
        for (const auto& line : logs.lines()) {
            if (line.starts_with("warning ignoring " + path.string() + ": it ")) return true;
        }
        return false;
    }

    bool logged_ending() {
        for (const auto& line : logs.lines()) {
            if (line.find("left running by an earlier run") != std::string::npos) return true;
        }
        return false;
    }

    TempDir root;
    fs::path bin = root.path() / "resources" / "binaries";
    fs::path pg = root.path() / "pg";
    fs::path data = root.path() / "data";
    fs::path elsewhere = root.path() / "elsewhere";
    LogCapture logs;
    std::vector<Orphan> orphans;
    std::vector<ProcessHandle> others;
    std::vector<pid_t> own_children;  // reaped at teardown
};

// ---- the record itself ----------------------------------------------------------------------------------------

TEST(ServiceRecordTest, RoundTripAndDamagedLinesAreSkipped) {
    const ServiceRecord record{
        .boot_id = "8a1e5e43-6e2c-4f0e-9d51-3b1f0b3f4c2d",
        .groups = {{"HubApi", 4242, 123456, "/opt/app/binaries/hub-api"}, {"Syncthing", 99, 7, "/usr/bin/sync thing"}}};
    EXPECT_EQ(parse_service_record(format_service_record(record)), record);
    EXPECT_EQ(parse_service_record("HubApi 12 x /a\nHubApi 1 5 /a\nHubApi -3 5 /a\nHubApi 12 5 relative\n\n"),
              ServiceRecord{});
    // A record of an older build names no boot: nothing in it can be proven to be of this boot.
    EXPECT_EQ(parse_service_record("HubApi 12 5 /a\n").boot_id, "");
}

TEST_F(LeftoverTest, EndsTheRecordedGroupOfAnEarlierRunAndRemovesTheRecord) {
    const pid_t pid = start_orphan((bin / "tailscaled").string() + " 600", bin / "tailscaled");
    ASSERT_TRUE(running(pid));
    record_service_group(data, SidecarKind::Tailscaled, pid);
    const auto text = read_all(data / kServiceGroupsFileName);
    EXPECT_THAT(text, ::testing::StartsWith("boot " + current_boot_id().value_or("?") + "\n"));
    EXPECT_EQ(file_mode(data / kServiceGroupsFileName), 0600u);

    clear();
    EXPECT_TRUE(eventually([&] { return !running(pid); }));
    EXPECT_TRUE(
        logs.contains(fmt::format("warning ending Tailscaled left running by an earlier run (process group {})", pid)));
    EXPECT_FALSE(fs::exists(data / kServiceGroupsFileName));
}

TEST_F(LeftoverTest, ARecordedProcessThatNoLongerRunsAsRecordedIsLeftAlone) {
    const pid_t pid = start_orphan((bin / "tailscaled").string() + " 600", bin / "tailscaled");
    auto facts = process_facts(pid);
    ASSERT_TRUE(facts && facts->program);
    // The same id with another start time (the id was handed out again), and the same process recorded as
    // another program.
    write_record({.boot_id = current_boot_id().value(),
                  .groups = {{"HubApi", pid, facts->start_time + 1, *facts->program},
                             {"Syncthing", pid, facts->start_time, "/usr/bin/syncthing"}}});
    clear();
    EXPECT_TRUE(running(pid));
    EXPECT_FALSE(logged_ending());
}

// An update replaces a program's file while the old one still runs: the kernel then names it "PATH (deleted)",
// and it is still the recorded service.
TEST_F(LeftoverTest, AProgramReplacedByAnUpdateStillMatchesItsRecord) {
    const pid_t pid = start_orphan((bin / "tailscaled").string() + " 600", bin / "tailscaled");
    record_service_group(data, SidecarKind::Tailscaled, pid);
    const auto replacement = bin / "tailscaled.new";
    copy_program("/usr/bin/sleep", replacement);
    fs::rename(replacement, bin / "tailscaled");
    auto facts = process_facts(pid);
    ASSERT_TRUE(facts && facts->program);
    ASSERT_EQ(facts->program->native(), fs::canonical(bin / "tailscaled").native() + " (deleted)");

    clear();
    EXPECT_TRUE(eventually([&] { return !running(pid); }));
}

TEST_F(LeftoverTest, ARecordOfAnotherBootIsDroppedUnread) {
    const pid_t pid = start_orphan((bin / "tailscaled").string() + " 600", bin / "tailscaled");
    record_service_group(data, SidecarKind::Tailscaled, pid);
    auto record = parse_service_record(read_all(data / kServiceGroupsFileName));
    ASSERT_EQ(record.groups.size(), 1u);
    for (const std::string boot : {"00000000-0000-0000-0000-000000000000", ""}) {
        SCOPED_TRACE(boot.empty() ? "no boot line" : boot);
        record.boot_id = boot;
        write_record(record);
        clear();
        EXPECT_TRUE(running(pid));
        EXPECT_FALSE(fs::exists(data / kServiceGroupsFileName));
        EXPECT_TRUE(logs.contains("info dropping the record of started services of another boot, unread"));
    }
    EXPECT_FALSE(logged_ending());
}

// ---- process ids given to someone else ----------------------------------------------------------------------

// Hands out `id` as the next process id of this PID namespace (ids are taken in order after ns_last_pid).
// False when this namespace does not let us (no PID namespace of our own).
bool next_pid_is(pid_t id) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto text = std::to_string(id - 1);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// How the freed id of a recorded leader is used by a job of someone else's: the job's own leader holds it, or
// the job's leader has gone and left its group (whose id is that id) to a member.
struct Job {
    bool leader_stays = false;
    std::vector<std::string> member;  // the program and its arguments
    uid_t account = 0;                // 0: this test's own
};

// Starts `job` with `id` as its group id; answers the process that runs the job's program (the leader itself when
// it stays, else the member), or -1 when the id could not be given to it.
pid_t start_job_in_group(pid_t id, const Job& job, std::vector<ProcessHandle>& handles) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!next_pid_is(id)) return -1;
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
        std::vector<char*> argv;
        for (const auto& word : job.member) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        const pid_t leader = ::fork();
        if (leader == 0) {
            ::setsid();
            const pid_t runner = job.leader_stays ? ::getpid() : ::fork();
            if (runner != ::getpid() && runner != 0) {
                (void)::write(pipe_fds[1], &runner, sizeof runner);
                ::_exit(0);
            }
            if (job.leader_stays) (void)::write(pipe_fds[1], &runner, sizeof runner);
            if (job.account != 0 && (::setgid(job.account) != 0 || ::setuid(job.account) != 0)) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        pid_t runner = -1;
        const bool told = ::read(pipe_fds[0], &runner, sizeof runner) == static_cast<ssize_t>(sizeof runner);
        ::close(pipe_fds[0]);
        if (!job.leader_stays) ::waitpid(leader, nullptr, 0);
        if (told) handles.emplace_back(runner);
        if (leader == id && told) return runner;
        if (told) (void)handles.back().signal(SIGKILL);
        if (job.leader_stays) ::waitpid(leader, nullptr, 0);
    }
    return -1;
}

// The leader of a recorded group ends and its id goes to a job: whatever runs in a group of that id now is the
// job's, and the next launch leaves it alone.
TEST_F(LeftoverTest, AnIdGivenToAnotherJobIsLeftAlone) {
    struct Case {
        const char* name;
        Job job;
    };
    const std::vector<Case> cases = {
        {"the job's leader holds the id", {.leader_stays = true, .member = {"/usr/bin/sleep", "600"}}},
        {"the job's leader left its member in the group", {.member = {"/usr/bin/sleep", "600"}}},
        {"a member of another account runs one of our programs",
         {.member = {(bin / "tailscaled").string(), "600"}, .account = kOtherAccount}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.job.account != 0 && !can_act_as_another_account()) continue;
        const pid_t recorded = start_orphan((bin / "tailscaled").string() + " 600", bin / "tailscaled");
        record_service_group(data, SidecarKind::Tailscaled, recorded);
        end_and_reap(recorded);
        const pid_t job = start_job_in_group(recorded, c.job, others);
        if (job < 0) GTEST_SKIP() << "this test needs a PID namespace of its own to reuse a process id";
        ASSERT_TRUE(eventually([&] { return process_facts(job) && process_facts(job)->group == recorded; }));
        if (c.job.account != 0) {
            ASSERT_TRUE(eventually([&] { return process_facts(job) && process_facts(job)->uid == kOtherAccount; }));
        }

        clear();
        EXPECT_TRUE(running(job));
        EXPECT_FALSE(logged_ending());
        EXPECT_FALSE(fs::exists(data / kServiceGroupsFileName));
        (void)others.back().signal(SIGKILL);
        if (c.job.leader_stays) ::waitpid(job, nullptr, 0);
    }
}

// A recorded group is signalled whole only on the full proof of its leader; each piece of it is needed. Another
// account's process with the recorded id, start time, program and group is not ours; a recorded process that does
// not lead its group would have kill(-pid) reach whatever group carries that number; and once the leader is gone,
// a member that started before the recorded leader cannot be of its group's making.
TEST_F(LeftoverTest, ARecordedGroupIsEndedOnlyOnItsLeadersWholeProof) {
    struct Case {
        const char* name;
        bool other_account;
        // Starts the leftover and records it; answers the processes that must still run after the clear.
        std::function<std::vector<pid_t>()> plant;
    };
    const std::vector<Case> cases = {
        {"another account runs the recorded leader", true,
         [&]() -> std::vector<pid_t> {
             const pid_t leader = start_orphan(fmt::format("setpriv --reuid={0} --regid={0} --clear-groups {1} 600",
                                                           kOtherAccount, (bin / "tailscaled").string()),
                                               bin / "tailscaled");
             record_service_group(data, SidecarKind::Tailscaled, leader);
             const auto record = parse_service_record(read_all(data / kServiceGroupsFileName));
             EXPECT_EQ(record.groups.size(), 1u) << "the other account's leader was not recorded";
             return {leader};
         }},
        {"the recorded process does not lead its group", false,
         [&]() -> std::vector<pid_t> {
             // The recorded process X made group X, left a job in it and moved into the group of another process
             // of its session: a group of X's number exists, and X does not lead it.
             const auto program = bin / "tailscaled";
             int fds[2];
             EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
             const pid_t parent = ::fork();
             if (parent == 0) {
                 // A session leader may not change its group: the session is the parent's, which then leaves.
                 ::setsid();
                 if (::fork() == 0) {
                     ::setpgid(0, 0);
                     const pid_t job = ::fork();
                     if (job == 0) {
                         ::execl("/usr/bin/sleep", "sleep", "600", nullptr);
                         ::_exit(127);
                     }
                     const pid_t other = ::fork();
                     if (other == 0) {
                         ::setpgid(0, 0);
                         ::execl("/usr/bin/sleep", "sleep", "600", nullptr);
                         ::_exit(127);
                     }
                     ::setpgid(other, other);
                     ::setpgid(0, other);
                     const pid_t told[3] = {::getpid(), job, other};
                     (void)::write(fds[1], told, sizeof told);
                     ::execl(program.c_str(), "tailscaled", "600", nullptr);
                     ::_exit(127);
                 }
                 ::_exit(0);
             }
             ::close(fds[1]);
             pid_t told[3] = {};
             const bool read_all_ids = ::read(fds[0], told, sizeof told) == static_cast<ssize_t>(sizeof told);
             ::close(fds[0]);
             ::waitpid(parent, nullptr, 0);
             EXPECT_TRUE(read_all_ids);
             if (!read_all_ids) return {};
             const auto [recorded, job, other] = told;
             for (pid_t pid : told) others.emplace_back(pid);
             EXPECT_TRUE(eventually(
                 [&] {
                     auto facts = process_facts(recorded);
                     return facts && facts->group == other && facts->program == fs::canonical(program);
                 },
                 5s));
             EXPECT_TRUE(eventually([&] { return process_facts(job) && process_facts(job)->group == recorded; }, 5s));
             record_service_group(data, SidecarKind::Tailscaled, recorded);
             return {recorded, job, other};
         }},
        {"a member started before the recorded leader", false,
         [&]() -> std::vector<pid_t> {
             const auto marker = root.path() / "member.pid";
             fs::remove(marker);
             const pid_t leader = start_orphan((bin / "syncthing").string() + " -c '" + (bin / "tailscaled").string() +
                                                   " 600 & echo $! >" + marker.string() + "; wait'",
                                               bin / "syncthing");
             EXPECT_TRUE(eventually([&] { return !read_all(marker).empty() && read_all(marker).back() == '\n'; }, 5s));
             const pid_t member = std::stoi(read_all(marker));
             others.emplace_back(member);
             EXPECT_TRUE(eventually(
                 [&] {
                     auto facts = process_facts(member);
                     return facts && facts->program == fs::canonical(bin / "tailscaled");
                 },
                 5s));
             auto leader_facts = process_facts(leader);
             auto member_facts = process_facts(member);
             if (!leader_facts || !member_facts || !leader_facts->program) return {};
             end_and_reap(leader);
             // The record names a leader that started after the member: the member cannot be its group's.
             write_record({.boot_id = current_boot_id().value(),
                           .groups = {{"Syncthing", leader, member_facts->start_time + 1, *leader_facts->program}}});
             return {member};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_account && !can_act_as_another_account()) continue;
        const auto survivors = c.plant();
        if (::testing::Test::HasFailure()) return;
        clear();
        for (pid_t survivor : survivors) EXPECT_TRUE(running(survivor)) << survivor;
        EXPECT_FALSE(logged_ending());
    }
}

// ---- what /proc says about one process --------------------------------------------------------------------------

// A child that waits to be killed, after `prepare` ran in it; answers once `prepare` is done.
pid_t start_waiting_child(const std::function<bool()>& prepare) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        const char ok = prepare() ? 1 : 0;
        (void)::write(fds[1], &ok, 1);
        while (true) ::pause();
    }
    ::close(fds[1]);
    char ok = 0;
    const bool told = ::read(fds[0], &ok, 1) == 1 && ok == 1;
    ::close(fds[0]);
    if (!told) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

void end_child(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// A process is an account's only when its real and effective users are both that account: one that runs with
// another's rights, or on another's behalf, belongs to neither.
TEST(ProcessFactsTest, AProcessWhoseRealAndEffectiveUsersDifferHasNoOwner) {
    if (!can_act_as_another_account()) GTEST_SKIP() << "needs root to run a process as another account";
    const uid_t ours = ::geteuid();
    struct Case {
        const char* name;
        uid_t real;
        uid_t effective;
        std::optional<uid_t> owner;
    };
    const std::vector<Case> cases = {
        {"real ours, effective another's", ours, kOtherAccount, std::nullopt},
        {"real another's, effective ours", kOtherAccount, ours, std::nullopt},
        {"both another's", kOtherAccount, kOtherAccount, kOtherAccount},
        {"both ours", ours, ours, ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = start_waiting_child([&] { return ::setresuid(c.real, c.effective, c.effective) == 0; });
        ASSERT_GT(child, 0);
        auto facts = process_facts(child);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->uid, c.owner);
        end_child(child);
    }
}

// The facts are those of one process: when it ends between the reads, and its id goes to a new process, there are
// none, rather than the facts of a process that is gone or a mix of two.
TEST(ProcessFactsTest, AProcessThatEndsBetweenTheReadsHasNoFacts) {
    const pid_t child = start_waiting_child([] { return true; });
    ASSERT_GT(child, 0);
    ASSERT_TRUE(process_facts(child, [] {}));
    pid_t successor = -1;
    auto facts = process_facts(child, [&] {
        end_child(child);
        // The id goes to a new process, where this PID namespace lets us hand it out.
        if (next_pid_is(child)) successor = start_waiting_child([] { return true; });
    });
    EXPECT_FALSE(facts);
    if (successor > 0) {
        // The new holder of the id is found afresh.
        EXPECT_TRUE(process_facts(successor));
        end_child(successor);
    }
}

// An ordinary stop leaves no record, so an id it freed names nothing at the next launch, even when the job that
// gets it runs one of our programs.
TEST_F(LeftoverTest, AnOrdinaryStopLeavesNoRecordForAReusedIdToMatch) {
    const auto standins = make_bin_dir(root.path() / "standins");
    fs::create_directories(data);
    SidecarManager manager{.bin_dir = standins, .data_dir = data, .role = Role::Client, .stop_timings = kQuick};
    add_and_spawn_sidecar(manager, SidecarKind::Syncthing);
    const pid_t pid = manager.sidecars.back()->lock()->child.value().pid();
    ASSERT_EQ(parse_service_record(read_all(data / kServiceGroupsFileName)).groups.size(), 1u);

    stop_all_sidecars(manager);
    EXPECT_FALSE(fs::exists(data / kServiceGroupsFileName));

    const pid_t job = start_job_in_group(pid, {.member = {(standins / "syncthing").string()}}, others);
    if (job < 0) GTEST_SKIP() << "this test needs a PID namespace of its own to reuse a process id";
    ASSERT_TRUE(eventually([&] { return process_facts(job) && process_facts(job)->group == pid; }));
    clear_leftover_services(standins, data, kQuick);
    EXPECT_TRUE(running(job));
    EXPECT_FALSE(logged_ending());
}

// ---- groups whose leader is gone, and the final KILL ----------------------------------------------------------

// A crashed service's helper outlives it in its group: one of our programs, our account, started after the
// recorded leader. It is ended on its own proof, by itself, even when it ignores TERM.
TEST_F(LeftoverTest, AProvenMemberOfAGroupWhoseLeaderIsGoneIsEnded) {
    auto standins = make_bin_dir(root.path() / "standins");
    ScopedEnv member("OSTREL_STANDIN_MEMBER", "ignore-term");
    const pid_t leader = start_orphan((standins / "hub-api").string(), standins / "hub-api");
    record_service_group(data, SidecarKind::HubApi, leader);
    std::vector<pid_t> members;
    ASSERT_TRUE(eventually([&] {
        members = process_group_members(leader);
        return members.size() == 2;
    }));
    std::erase(members, leader);
    const pid_t helper = members.front();
    others.emplace_back(helper);
    end_and_reap(leader);
    ASSERT_TRUE(running(helper));

    clear_leftover_services(standins, data, kQuick);
    EXPECT_TRUE(eventually([&] { return !running(helper); }));
    EXPECT_TRUE(logs.contains(fmt::format(
        "warning ending HubApi left running by an earlier run (pid {} of process group {}, whose leader is gone)",
        helper, leader)));
    EXPECT_TRUE(logs.contains("warning HubApi left running by an earlier run did not exit on SIGTERM — SIGKILL"));
}

// The KILL after the grace goes to the whole group only while its leader is still the recorded one. Here it is
// not: the leader left on TERM and only a member that is not one of our programs stays, or the leader turned into
// another program. What stays is nobody's proven leftover.
TEST_F(LeftoverTest, TheFinalKillGoesOnlyToAGroupWhoseLeaderStillMatches) {
    const auto marker = root.path() / "survivor.pid";
    struct Case {
        const char* name;
        std::string script;  // writes the id of the process that must survive to the marker
    };
    const std::vector<Case> cases = {
        {"the leader is gone", "(trap \"\" TERM; exec /usr/bin/sleep 600) & echo $! >" + marker.string() + "; wait"},
        {"the leader runs another program",
         "trap \"exec /usr/bin/sleep 600\" TERM; echo $$ >" + marker.string() + "; while :; do sleep 0.1; done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marker);
        const pid_t leader = start_orphan((bin / "syncthing").string() + " -c '" + c.script + "'", bin / "syncthing");
        ASSERT_TRUE(eventually([&] { return !read_all(marker).empty() && read_all(marker).back() == '\n'; }));
        const pid_t survivor = std::stoi(read_all(marker));
        others.emplace_back(survivor);
        // Each shell has set its trap once it waits (a member exists).
        ASSERT_TRUE(eventually([&] { return process_group_members(leader).size() >= 2; }));
        if (survivor != leader) {
            ASSERT_TRUE(eventually(
                [&] { return process_facts(survivor) && process_facts(survivor)->program == "/usr/bin/sleep"; }));
        }
        record_service_group(data, SidecarKind::Syncthing, leader);

        clear();
        // A KILL sent to the whole group may not have landed when the clearing returns: it is seen waiting.
        EXPECT_TRUE(left_alone(survivor)) << "the survivor was killed";
        (void)others.back().signal(SIGKILL);
    }
}

// A leftover hub-api gets the grace a stop gives it, longer than the others': it may be finishing a migration.
TEST_F(LeftoverTest, HubApiGetsItsLongerGrace) {
    // Each leader takes a while to wind down after TERM and says so when it has: hub-api a second, well within
    // its grace; Syncthing far longer than its own, so only the KILL at the end of that grace ends it.
    auto winds_down = [&](const char* name, const char* seconds) {
        const auto done = root.path() / (std::string(name) + ".done");
        const pid_t pid = start_orphan((bin / name).string() + " -c 'trap \"sleep " + seconds + "; echo >" +
                                           done.string() + "; exit 0\" TERM; while :; do sleep 0.1; done'",
                                       bin / name);
        return std::pair{pid, done};
    };
    const auto [hub_api, hub_api_done] = winds_down("hub-api", "1");
    const auto [syncthing, syncthing_done] = winds_down("syncthing", "600");
    record_service_group(data, SidecarKind::HubApi, hub_api);
    record_service_group(data, SidecarKind::Syncthing, syncthing);
    // Both shells have their trap once they run the loop.
    ASSERT_TRUE(eventually([&] { return process_group_members(hub_api).size() >= 2; }));
    ASSERT_TRUE(eventually([&] { return process_group_members(syncthing).size() >= 2; }));

    clear({.hub_api_grace = kPatience, .other_grace = 100ms, .check_interval = 20ms});
    EXPECT_TRUE(fs::exists(hub_api_done)) << "hub-api was killed before its grace ran out";
    EXPECT_FALSE(fs::exists(syncthing_done));
    EXPECT_FALSE(running(hub_api));
    EXPECT_FALSE(running(syncthing));
}

// ---- PostgreSQL ---------------------------------------------------------------------------------------------

class LeftoverPostgresTest : public LeftoverTest {
protected:
    // A "postgres" of this account, and its postmaster.pid with the given start time (seconds since the epoch).
    pid_t start_postgres() {
        started = std::time(nullptr);
        return start_orphan((pg / "postgres").string() + " 600", pg / "postgres");
    }
    std::string postmaster_pid(pid_t pid, std::time_t start) {
        return fmt::format("{}\n{}\n{}\n54329\n\n127.0.0.1\n  54329001    32768\nready   \n", pid,
                           (data / "pgdata").string(), start);
    }
    void write_postmaster_pid(const std::string& text) { std::ofstream(data / "pgdata" / "postmaster.pid") << text; }
    std::time_t started = 0;
};

// A PostgreSQL left running is shut down by its own tool (a fast shutdown that leaves the cluster clean), not
// only by the signal its group gets.
TEST_F(LeftoverPostgresTest, APostgresLeftRunningIsStoppedThroughPgCtl) {
    const pid_t pid = start_postgres();
    write_postmaster_pid(postmaster_pid(pid, started));
    clear();
    EXPECT_EQ(read_all(root.path() / "pg_ctl.args"),
              "stop\n-D\n" + (data / "pgdata").string() + "\n-m\nfast\n-t\n20\n");
    EXPECT_EQ(read_all(root.path() / "pg_ctl.lc_all"), "C");
    EXPECT_TRUE(
        logs.contains(fmt::format("warning stopping the PostgreSQL that an earlier run left running (pid {})", pid)));
}

// The server writes its start time once it runs, which on a busy machine is seconds after its process began: it
// is still the server the file describes.
TEST_F(LeftoverPostgresTest, APostgresThatWroteItsStartTimeSecondsLateIsStoppedThroughPgCtl) {
    const pid_t pid = start_postgres();
    write_postmaster_pid(postmaster_pid(pid, started + 30));
    clear();
    EXPECT_EQ(read_all(root.path() / "pg_ctl.args"),
              "stop\n-D\n" + (data / "pgdata").string() + "\n-m\nfast\n-t\n20\n");
}

// postmaster.pid names a process id; a postgres that began after the time the file gives is another process that
// took the number over.
TEST_F(LeftoverPostgresTest, APostgresOfAnotherStartTimeIsLeftAlone) {
    const pid_t pid = start_postgres();
    write_postmaster_pid(postmaster_pid(pid, started - 3600));
    clear();
    EXPECT_FALSE(fs::exists(root.path() / "pg_ctl.args"));
    EXPECT_TRUE(running(pid));
}

// postmaster.pid names a process and a data folder; pg_ctl stop goes to our cluster's server only. A process of
// another account, a process that is not a postgres, this process's own child, or a file that names another data
// folder (copied from another cluster) is left alone.
TEST_F(LeftoverPostgresTest, APostmasterPidThatDoesNotDescribeOurServerIsNotActedOn) {
    const auto our_pgdata = data / "pgdata";
    const auto other_pgdata = elsewhere / "pgdata";
    fs::create_directories(other_pgdata);
    struct Case {
        const char* name;
        std::function<pid_t()> start;  // answers the process postmaster.pid names
        fs::path folder;               // the data folder the file names
    };
    const std::vector<Case> cases = {
        {"a postgres of another account",
         [&] {
             started = std::time(nullptr);
             return start_orphan(fmt::format("setpriv --reuid={0} --regid={0} --clear-groups {1} 600", kOtherAccount,
                                             (pg / "postgres").string()),
                                 pg / "postgres");
         },
         our_pgdata},
        {"a process that is not a postgres",
         [&] {
             started = std::time(nullptr);
             return start_orphan((bin / "tailscaled").string() + " 600", bin / "tailscaled");
         },
         our_pgdata},
        {"this process's own child",
         [&] {
             started = std::time(nullptr);
             const pid_t child = ::fork();
             if (child == 0) {
                 ::execl((pg / "postgres").c_str(), "postgres", "600", nullptr);
                 ::_exit(127);
             }
             own_children.push_back(child);
             eventually(
                 [&] {
                     auto facts = process_facts(child);
                     return facts && facts->program == fs::canonical(pg / "postgres");
                 },
                 5s);
             return child;
         },
         our_pgdata},
        {"a file copied from another cluster", [&] { return start_postgres(); }, other_pgdata},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == std::string_view("a postgres of another account") && !can_act_as_another_account()) continue;
        fs::remove(root.path() / "pg_ctl.args");
        const pid_t pid = c.start();
        ASSERT_GT(pid, 0);
        write_postmaster_pid(fmt::format("{}\n{}\n{}\n54329\n\n127.0.0.1\n  54329001    32768\nready   \n", pid,
                                         c.folder.string(), started));
        clear();
        EXPECT_FALSE(fs::exists(root.path() / "pg_ctl.args"));
        EXPECT_TRUE(running(pid));
    }
}

// The data folder's line is compared as a folder, not as text: the same folder under another spelling is ours.
TEST_F(LeftoverPostgresTest, TheSameDataFolderSpelledAnotherWayIsOurs) {
    const pid_t pid = start_postgres();
    write_postmaster_pid(fmt::format("{}\n{}\n{}\n54329\n", pid, (data / "." / "pgdata" / "").string(), started));
    clear();
    EXPECT_TRUE(fs::exists(root.path() / "pg_ctl.args"));
}

// ---- files of the data folder that are not ours --------------------------------------------------------------

// A FIFO, a symbolic link or a file of another account where the record or postmaster.pid should be: a warning,
// and nothing it names is signalled; a FIFO does not hold the boot.
TEST_F(LeftoverPostgresTest, FilesThisAccountDidNotWriteAreIgnored) {
    enum class Planted { Fifo, Link, OtherOwner };
    const pid_t service = start_orphan((bin / "tailscaled").string() + " 600", bin / "tailscaled");
    const pid_t postgres = start_postgres();
    // What each file would say if it were trusted: the service and the server are leftovers of this boot.
    record_service_group(data, SidecarKind::Tailscaled, service);
    const std::string record = read_all(data / kServiceGroupsFileName);
    fs::remove(data / kServiceGroupsFileName);
    const std::map<fs::path, std::string> contents = {
        {data / kServiceGroupsFileName, record},
        {data / "pgdata" / "postmaster.pid", postmaster_pid(postgres, started)}};
    for (const auto& [path, content] : contents) {
        for (Planted planted : {Planted::Fifo, Planted::Link, Planted::OtherOwner}) {
            SCOPED_TRACE(path.filename().string() + " as " +
                         (planted == Planted::Fifo   ? "a FIFO"
                          : planted == Planted::Link ? "a link"
                                                     : "another's"));
            if (planted == Planted::OtherOwner && !can_act_as_another_account()) continue;
            fs::remove(path);
            switch (planted) {
                case Planted::Fifo:
                    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                    break;
                case Planted::Link:
                    std::ofstream(elsewhere / "target") << content;
                    fs::create_symlink(elsewhere / "target", path);
                    break;
                case Planted::OtherOwner:
                    std::ofstream(path) << content;
                    ASSERT_EQ(::chown(path.c_str(), kOtherAccount, kOtherAccount), 0);
                    break;
            }
            clear();
            EXPECT_TRUE(warned_ignoring(path));
            EXPECT_TRUE(running(service));
            EXPECT_TRUE(running(postgres));
            EXPECT_FALSE(fs::exists(root.path() / "pg_ctl.args"));
            EXPECT_FALSE(logged_ending());
            fs::remove(path);
        }
    }
}

}  // namespace
}  // namespace ostrel::sidecars
