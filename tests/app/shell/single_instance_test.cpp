// One instance per data folder: the lock that decides it, a later launch handed to the running instance (or told
// why it cannot be), and what the running application does with such a request.

#include "shell/single_instance.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "framework/headless/memory_instance.h"
#include "records/role_store.h"
#include "shell/first_run_window.h"
#include "shell_fixture.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::ActivationAnswer;
using framework::headless::MemoryInstanceBus;

constexpr InstanceTimings kQuick{.attempt = 1s, .deadline = 600ms, .no_channel_deadline = 300ms, .pause = 20ms};
// Long enough that only a lock that frees up ends the wait.
constexpr InstanceTimings kPatient{.attempt = 1s, .deadline = 30s, .no_channel_deadline = 30s, .pause = 20ms};

bool is_running_instance(const Result<InstanceDecision>& decision) {
    return decision && std::holds_alternative<RunningInstance>(*decision);
}

class SingleInstanceTest : public ::testing::Test {
protected:
    Result<InstanceDecision> claim(const InstanceTimings& timings = kQuick) {
        auto channel = bus_->channel("app.test.instance");
        return claim_instance(data_.path(), *channel, timings);
    }

    test::TempDir data_{"ostrel-instance"};
    std::shared_ptr<MemoryInstanceBus> bus_ = std::make_shared<MemoryInstanceBus>();
};

TEST_F(SingleInstanceTest, TheFirstLaunchHoldsTheLockAndALaterOneIsHandedToIt) {
    auto first = claim();
    ASSERT_TRUE(is_running_instance(first));
    struct stat info {};
    ASSERT_EQ(::lstat((data_.path() / "instance.lock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600);

    auto channel = bus_->channel("app.test.instance");
    int activations = 0;
    ASSERT_TRUE(channel->listen([&] { ++activations; }));
    for (int launch = 1; launch <= 2; ++launch) {
        auto later = claim();
        ASSERT_TRUE(later) << later.error().full_text();
        EXPECT_TRUE(std::holds_alternative<HandedToRunningInstance>(*later));
        EXPECT_EQ(activations, launch);
    }

    // Once the instance has ended, the next launch is the instance.
    first = fail("ended");
    EXPECT_TRUE(is_running_instance(claim()));
}

TEST_F(SingleInstanceTest, ALaterLaunchThatCannotReachTheInstanceSaysSoInOneLineNamingTheFolder) {
    auto first = claim();
    ASSERT_TRUE(is_running_instance(first));
    struct Case {
        const char* what;
        std::optional<std::string> bus_error;  // none: a bus on which nobody answers
        const char* reason;
    };
    const Case cases[] = {
        {"no session bus", "there is no session bus", "there is no session bus"},
        {"nobody answers", std::nullopt, "it does not answer"},
    };
    for (const auto& c : cases) {
        bus_->set_unavailable(c.bus_error);
        auto later = claim();
        ASSERT_FALSE(later) << c.what;
        const auto line = later.error().full_text();
        EXPECT_NE(line.find("Ostrel is already running for the data folder " + data_.path().native()),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    // The refused launches took nothing over: the lock is still the first's.
    bus_->set_unavailable(std::nullopt);
    EXPECT_FALSE(claim());
}

// A restart (or a launch while the instance quits): the new process starts while the old one still holds the lock,
// and becomes the instance once the old one is gone, with or without a bus.
TEST_F(SingleInstanceTest, AnInstanceThatEndsWhileALaterLaunchWaitsLeavesItTheLock) {
    for (const bool with_bus : {true, false}) {
        bus_->set_unavailable(with_bus ? std::nullopt : std::optional<std::string>("there is no session bus"));
        auto first = claim();
        ASSERT_TRUE(is_running_instance(first));
        std::thread ending([&first] {
            std::this_thread::sleep_for(200ms);
            first = fail("ended");
        });
        auto later = claim(kPatient);
        ending.join();
        EXPECT_TRUE(is_running_instance(later)) << (with_bus ? "with a bus" : "without a bus");
    }
}

TEST_F(SingleInstanceTest, ALockFileThatIsNoRegularFileOfThisAccountIsRefusedWithoutHanging) {
    test::TempDir elsewhere("ostrel-elsewhere");
    const auto lock_path = data_.path() / "instance.lock";
    const auto target = elsewhere.path() / "target";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    std::vector<Case> cases = {
        {"a link to a missing file", [&] { fs::create_symlink(target, lock_path); }},
        {"a link to a file",
         [&] {
             std::ofstream(target) << "x";
             fs::create_symlink(target, lock_path);
         }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(lock_path); }},
    };
    if (::geteuid() == 0) {
        // Only root can make a file of another account here; held by this process, that account could lock out
        // every launch, or watch it, through a file it keeps.
        cases.push_back({"a file of another account", [&] {
                             std::ofstream(lock_path) << "";
                             ASSERT_EQ(::chown(lock_path.c_str(), 65534, 65534), 0);
                         }});
    }
    for (const auto& c : cases) {
        c.plant();
        auto claimed = claim();
        ASSERT_FALSE(claimed) << c.what;
        EXPECT_NE(claimed.error().full_text().find(data_.path().native()), std::string::npos)
            << claimed.error().full_text();
        fs::remove(lock_path);
        EXPECT_EQ(fs::exists(target) ? test::read_all(target) : "", fs::exists(target) ? "x" : "") << c.what;
        fs::remove(target);
    }
}

// A service the instance started (PostgreSQL, say) may outlive it; it must not keep the data folder locked.
TEST_F(SingleInstanceTest, ProgramsTheInstanceStartsDoNotHoldTheLock) {
    auto first = claim();
    ASSERT_TRUE(is_running_instance(first));
    pid_t child = 0;
    const char* argv[] = {"sleep", "60", nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    first = fail("ended");
    EXPECT_TRUE(is_running_instance(claim()));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(InstanceApplicationId, IsAValidBusNamePerDataFolder) {
    test::TempDir root("ostrel-ids");
    fs::create_directory(root.path() / "a");
    fs::create_directory(root.path() / "b");
    fs::create_directory_symlink(root.path() / "a", root.path() / "link-to-a");
    const auto a = instance_application_id("app.ostrel.keelbay-v2", root.path() / "a");
    const auto b = instance_application_id("app.ostrel.keelbay-v2", root.path() / "b");
    EXPECT_NE(a, b);
    // The same folder reached another way is the same instance.
    EXPECT_EQ(instance_application_id("app.ostrel.keelbay-v2", root.path() / "link-to-a"), a);
    EXPECT_EQ(instance_application_id("app.ostrel.keelbay-v2", root.path() / "a" / ".." / "a"), a);
    // GApplication's rules: dot-separated elements of letters, digits, "_" and "-", none starting with a digit.
    const std::regex valid(R"(app\.ostrel\.keelbay-v2\.d[0-9a-f]{16})");
    EXPECT_TRUE(std::regex_match(a, valid)) << a;
    EXPECT_LE(a.size(), 255u);
}

// ---- in the running application ---------------------------------------------------------------------------------

class LaterLaunchTest : public testing::ShellWithServerRoleTest {
protected:
    testing::ShellOptions with_channel() {
        testing::ShellOptions options;
        options.instance_channel = [bus = bus_] { return bus->channel("app.test.running"); };
        return options;
    }
    std::shared_ptr<MemoryInstanceBus> bus_ = std::make_shared<MemoryInstanceBus>();
};

TEST_F(LaterLaunchTest, ShowsAndFocusesEveryWindowAsShowOstrelDoes) {
    testing::HeadlessShell shell(with_channel());
    for (const std::string label : {"main-0", "main-1"}) {
        ASSERT_TRUE(
            framework::WindowBuilder(shell.app(), label, framework::WindowUrl::external("http://127.0.0.1:8000/"))
                .visible(false)
                .build());
    }
    auto later = bus_->channel("app.test.running");
    auto answer = later->activate_running(5s);
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(*answer, ActivationAnswer::activated);
    // Answered only once the windows are back.
    bool any_focused = false;
    for (const std::string label : {"main-0", "main-1"}) {
        auto window = shell.backend().window(label);
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->visible) << label;
        any_focused = any_focused || window->focused;
    }
    EXPECT_TRUE(any_focused);
}

TEST_F(LaterLaunchTest, WithoutAChannelTheApplicationRunsAndSaysSo) {
    test::LogCapture framework_logs({"framework::core"});
    bus_->set_unavailable("there is no session bus");
    testing::HeadlessShell shell(with_channel());
    EXPECT_FALSE(shell.ended());
    EXPECT_TRUE(framework_logs.contains("warning a later launch cannot reach this instance: there is no session bus"));
}

}  // namespace
}  // namespace ostrel
