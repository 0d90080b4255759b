// The real Syncthing, started and stopped through the supervisor: its home folder is seeded with a configuration
// that keeps it off every network but loopback (no discovery, relays, NAT traversal or reporting) before its first
// start; it must run with the supervisor's command line, answer on its GUI address, keep the seeded settings, and
// leave no process of its group behind after the stop. Runs in a loopback-only network namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "sidecars/launch.h"
#include "sidecars/manager.h"
#include "support.h"
#include "test_support/syncthing_config.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kGui = "http://127.0.0.1:8384";

// argv of a running process, from /proc.
std::vector<std::string> process_argv(pid_t pid) {
    auto text = read_all(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::vector<std::string> argv;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        argv.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

// Every live process (zombies aside), from /proc.
std::vector<ProcessEntry> live_processes() {
    std::vector<ProcessEntry> entries;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = read_all(entry.path() / "stat");
        auto after_name = stat.rfind(')');
        if (after_name == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        int group = 0;
        if (std::sscanf(stat.c_str() + after_name + 1, " %c %d %d", &state, &parent, &group) != 3) continue;
        if (state != 'Z') entries.push_back({std::stoi(name), parent, group});
    }
    return entries;
}

// The processes of `leader`'s group and all their descendants, wherever their own group is: Syncthing's monitor
// starts the real server in a process group of its own.
std::set<pid_t> family_of(pid_t leader) {
    auto entries = live_processes();
    std::set<pid_t> family;
    for (const auto& e : entries) {
        if (e.group == leader) family.insert(e.pid);
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& e : entries) {
            if (family.contains(e.parent) && family.insert(e.pid).second) grew = true;
        }
    }
    return family;
}

// The members of `pids` that still run.
std::set<pid_t> still_running(const std::set<pid_t>& pids) {
    std::set<pid_t> running;
    for (const auto& e : live_processes()) {
        if (pids.contains(e.pid)) running.insert(e.pid);
    }
    return running;
}

class SyncthingIntegrationTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path bin = make_bin_dir(root.path());
    fs::path data = root.path() / "KeelTwo";
    // Syncthing is given its home on the command line; HOME points somewhere writable all the same.
    ScopedEnv home{"HOME", root.path().string()};
    LogCapture logs;
    SidecarManagerSlot slot;
    std::string api_key = random_hex(16);

    void SetUp() override {
        fs::remove(bin / "syncthing");
        fs::create_symlink("/usr/bin/syncthing", bin / "syncthing");
        fs::create_directories(data / "syncthing");
        std::ofstream(data / "syncthing" / "config.xml") << ostrel::test::loopback_syncthing_config(api_key);
        SidecarManager manager{.bin_dir = bin, .data_dir = data, .api_port = 8000, .role = Role::Server};
        ASSERT_TRUE(install_sidecar_manager(&slot, std::move(manager)));
    }
    void TearDown() override { stop_sidecars(&slot); }

    // An authenticated REST GET through curl, which can send the key header; empty text when it fails.
    std::string rest_get(const std::string& path) {
        process::Command command{
            .program = "/usr/bin/curl",
            .args = {"-sf", "--max-time", "5", "-H", "X-API-Key: " + api_key, std::string(kGui) + path},
            .stdin_mode = process::Stdio::Null,
            .stdout_mode = process::Stdio::Capture,
            .stderr_mode = process::Stdio::Capture};
        auto output = process::run(command, 10s);
        return output && output->status.success() ? output->stdout_text : std::string();
    }
};

TEST_F(SyncthingIntegrationTest, StartsWithSeededConfigAnswersOnGuiAndStopsWholeGroup) {
    pid_t leader = 0;
    ASSERT_TRUE(with_installed_manager(&slot, [&](SidecarManager& manager) -> Result<void> {
        add_and_spawn_sidecar(manager, SidecarKind::Syncthing);
        auto record = manager.sidecars.back()->lock();
        EXPECT_EQ(record->state, SidecarState::Running) << record->detail;
        if (record->child) leader = record->child->pid();
        return {};
    }));
    ASSERT_GT(leader, 0);

    // The spawn returns once the new program has replaced the child, but the kernel fills in the new command
    // line a moment later: until then /proc shows it empty.
    std::vector<std::string> argv;
    eventually(
        [&] {
            argv = process_argv(leader);
            return !argv.empty();
        },
        5s);
    EXPECT_EQ(argv,
              (std::vector<std::string>{(bin / "syncthing").string(), "serve", "--home", (data / "syncthing").string(),
                                        "--no-browser", "--no-upgrade", "--gui-address=127.0.0.1:8384"}));

    HttpClient client(HttpClientOptions{.timeout = 2s, .connect_timeout = 1s});
    bool answered = eventually(
        [&] {
            // The GUI's page itself: the REST routes refuse callers without the API key or the page's CSRF token.
            auto response = client.get(std::string(kGui) + "/");
            return response && response->status == 200 && response->header("X-Syncthing-Version").has_value();
        },
        20s);
    ASSERT_TRUE(answered) << "Syncthing's GUI never answered on 127.0.0.1:8384";

    // The seeded settings are the ones in force, not replaced by defaults at first start.
    auto options = nlohmann::json::parse(rest_get("/rest/config/options"), nullptr, false);
    ASSERT_TRUE(options.is_object()) << "no configuration answer";
    EXPECT_EQ(options.value("globalAnnounceEnabled", true), false);
    EXPECT_EQ(options.value("localAnnounceEnabled", true), false);
    EXPECT_EQ(options.value("relaysEnabled", true), false);
    EXPECT_EQ(options.value("natEnabled", true), false);
    EXPECT_EQ(options.value("urAccepted", 0), -1);
    EXPECT_EQ(options.value("crashReportingEnabled", true), false);
    EXPECT_EQ(options.value("listenAddresses", nlohmann::json::array()),
              nlohmann::json::array({"tcp://127.0.0.1:22000"}));
    // The seeded configuration creates no default shared folder.
    EXPECT_EQ(nlohmann::json::parse(rest_get("/rest/config/folders"), nullptr, false), nlohmann::json::array());

    // Syncthing supervises itself with a monitor process: the leader is not the only process to stop.
    auto family = family_of(leader);
    EXPECT_GE(family.size(), 2u);

    EXPECT_TRUE(stop_sidecars(&slot));
    EXPECT_FALSE(logs.contains("warning sidecar Syncthing did not exit on SIGTERM — SIGKILL (group)"));
    auto stopped = logs.lines();
    EXPECT_TRUE(std::any_of(stopped.begin(), stopped.end(),
                            [](const std::string& l) { return l.starts_with("info sidecar Syncthing stopped ("); }));
    // Checked at once: the stop has returned, so nothing of the service may still be running.
    EXPECT_TRUE(still_running(family).empty()) << still_running(family).size() << " Syncthing process(es) left";
    EXPECT_TRUE(family_of(leader).empty());
    EXPECT_FALSE(client.get(std::string(kGui) + "/"));
}

}  // namespace
}  // namespace ostrel::sidecars
