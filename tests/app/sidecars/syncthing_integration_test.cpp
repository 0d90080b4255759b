// The real Syncthing, started and stopped through the supervisor: its home folder is seeded with a configuration
// that keeps it off every network but loopback (no discovery, relays, NAT traversal or reporting) before its first
// start; it must run with the supervisor's command line, keep the seeded settings, leave no process of its group
// behind after the stop, and never answer another local account that lacks its GUI password or API key. Runs in a
// loopback-only network namespace.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "sidecars/launch.h"
#include "sidecars/manager.h"
#include "sidecars/syncthing_config.h"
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

    void SetUp() override {
        fs::remove(bin / "syncthing");
        fs::create_symlink("/usr/bin/syncthing", bin / "syncthing");
        fs::create_directories(data / "syncthing");
        std::ofstream(data / "syncthing" / "config.xml") << ostrel::test::loopback_syncthing_config();
        SidecarManager manager{.bin_dir = bin, .data_dir = data, .api_port = 8000, .role = Role::Server};
        ASSERT_TRUE(install_sidecar_manager(&slot, std::move(manager)));
    }
    void TearDown() override { stop_sidecars(&slot); }

    pid_t start_syncthing() {
        pid_t leader = 0;
        EXPECT_TRUE(with_installed_manager(&slot, [&](SidecarManager& manager) -> Result<void> {
            add_and_spawn_sidecar(manager, SidecarKind::Syncthing);
            auto record = manager.sidecars.back()->lock();
            EXPECT_EQ(record->state, SidecarState::Running) << record->detail;
            if (record->child) leader = record->child->pid();
            return {};
        }));
        return leader;
    }

    // The API key Syncthing keeps in its config.xml, which is where hub-api finds it.
    std::string api_key() {
        auto config = read_all(data / "syncthing" / "config.xml");
        auto start = config.find("<apikey>");
        auto end = config.find("</apikey>");
        if (start == std::string::npos || end == std::string::npos) return {};
        start += std::string_view("<apikey>").size();
        return config.substr(start, end - start);
    }

    // A GET through curl, whose credentials come from a 0600 file of curl options on its standard input, never
    // from its command line. `account`, when given, is the other local account that makes the request. Answers
    // the HTTP status and the body; status 0 when curl got no answer.
    std::pair<int, std::string> curl_get(const std::string& path, const std::string& options = {},
                                         const char* account = nullptr) {
        auto options_file = root.path() / "curl-options";
        std::ofstream(options_file) << options;
        fs::permissions(options_file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        process::Command command{
            .program = "/usr/bin/curl",
            .args = {"-s", "--max-time", "5", "-K", "-", "-w", "\n%{http_code}", std::string(kGui) + path},
            .stdin_file = options_file,
            .stdout_mode = process::Stdio::Capture,
            .stderr_mode = process::Stdio::Capture};
        if (account != nullptr) {
            // The account cannot open the options file itself: it is handed over already open, as nothing.
            command.args.insert(command.args.begin(), command.program.string());
            command.args.insert(command.args.begin(),
                                {"--reuid", account, "--regid", "nogroup", "--clear-groups", "--"});
            command.program = "/usr/bin/setpriv";
            command.stdin_file.reset();
            command.stdin_mode = process::Stdio::Null;
        }
        auto output = process::run(command, 10s);
        if (!output || output->timed_out) return {0, {}};
        auto& text = output->stdout_text;
        auto cut = text.rfind('\n');
        if (cut == std::string::npos) return {0, {}};
        return {std::atoi(text.c_str() + cut + 1), text.substr(0, cut)};
    }

    std::string rest_get(const std::string& path) {
        auto [status, body] = curl_get(path, fmt::format("header = \"X-API-Key: {}\"\n", api_key()));
        return status == 200 ? body : std::string();
    }
};

TEST_F(SyncthingIntegrationTest, StartsWithSeededConfigAnswersOnGuiAndStopsWholeGroup) {
    pid_t leader = start_syncthing();
    ASSERT_GT(leader, 0);

    // The spawn returns once the new program has replaced the child, but the kernel fills in the new command
    // line a moment later: until then /proc shows it empty.
    std::vector<std::string> argv;
    eventually([&] {
        argv = process_argv(leader);
        return !argv.empty();
    });
    EXPECT_EQ(argv,
              (std::vector<std::string>{(bin / "syncthing").string(), "serve", "--home", (data / "syncthing").string(),
                                        "--no-browser", "--no-upgrade", "--gui-address=127.0.0.1:8384"}));

    HttpClient client(HttpClientOptions{.timeout = 2s, .connect_timeout = 1s});
    bool answered = eventually([&] { return !rest_get("/rest/system/version").empty(); });
    ASSERT_TRUE(answered) << "Syncthing's REST API never answered on 127.0.0.1:8384";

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

// Every process's command line, joined, from /proc.
std::string all_command_lines() {
    std::string all;
    for (const auto& e : live_processes()) {
        all += read_all(fs::path("/proc") / std::to_string(e.pid) / "cmdline");
        all += '\n';
    }
    return all;
}

TEST_F(SyncthingIntegrationTest, GuiRefusesAnotherAccountWithoutPasswordAndAnswersTheApiKey) {
    pid_t leader = start_syncthing();
    ASSERT_GT(leader, 0);
    auto password = read_all(syncthing_password_path(data));
    ASSERT_EQ(password.size(), 48u);
    // The seeded configuration had no password: it got one, and the log says so (without the password).
    auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("warning Syncthing's configuration ") && l.find("has no GUI password") != l.npos;
    }));
    for (const auto& line : lines) EXPECT_EQ(line.find(password), std::string::npos) << line;
    ASSERT_TRUE(eventually([&] { return !rest_get("/rest/system/version").empty(); }))
        << "Syncthing's REST API never answered on 127.0.0.1:8384";

    // What hub-api does: the API key from config.xml opens the REST API.
    auto config = nlohmann::json::parse(rest_get("/rest/system/config"), nullptr, false);
    ASSERT_TRUE(config.is_object()) << "no configuration answer with the API key";
    EXPECT_EQ(config["gui"].value("user", ""), "keelbay_v2");
    EXPECT_EQ(config["gui"].value("apiKey", ""), api_key());

    // Without the password or the key, nobody gets in: not another account, not a wrong password.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::string options;
        const char* account;
    } refused[] = {
        {"another account", "", root ? "nobody" : nullptr},
        {"no credentials", "", nullptr},
        {"a wrong password", "user = \"keelbay_v2:wrong\"\n", nullptr},
        {"a wrong API key", "header = \"X-API-Key: wrong\"\n", nullptr},
    };
    for (const auto& c : refused) {
        for (const char* path : {"/rest/system/config", "/"}) {
            auto [status, body] = curl_get(path, c.options, c.account);
            EXPECT_TRUE(status == 401 || status == 403) << c.what << " " << path << ": HTTP " << status;
            EXPECT_EQ(body.find(api_key()), std::string::npos) << c.what << " " << path;
        }
    }
    // The user, with the password from its file, reaches the GUI.
    EXPECT_EQ(curl_get("/", fmt::format("user = \"keelbay_v2:{}\"\n", password)).first, 200);

    // The password is in a file only this account reads, and on no command line while Syncthing runs.
    EXPECT_EQ(file_mode(syncthing_password_path(data)), 0600u);
    EXPECT_EQ(file_mode(data / "syncthing"), 0700u);
    EXPECT_EQ(all_command_lines().find(password), std::string::npos);
    if (root) {
        for (const auto& file : {syncthing_password_path(data), data / "syncthing" / "config.xml"}) {
            auto read = process::run(process::Command{.program = "/usr/bin/setpriv",
                                                      .args = {"--reuid", "nobody", "--regid", "nogroup",
                                                               "--clear-groups", "--", "/bin/cat", file.string()},
                                                      .stdin_mode = process::Stdio::Null,
                                                      .stdout_mode = process::Stdio::Capture,
                                                      .stderr_mode = process::Stdio::Capture},
                                     10s);
            ASSERT_TRUE(read);
            EXPECT_FALSE(read->status.success()) << "another account read " << file;
        }
    }
    EXPECT_TRUE(stop_sidecars(&slot));
}

TEST_F(SyncthingIntegrationTest, FirstStartConfigurationHasGuiPasswordAndNoDefaultFolder) {
    fs::remove(data / "syncthing" / "config.xml");
    // Only the configuration is made here: a default one would announce itself once served.
    ASSERT_TRUE(prepare_syncthing_home(bin, data));
    auto config = read_all(data / "syncthing" / "config.xml");
    auto password = read_all(syncthing_password_path(data));
    EXPECT_TRUE(syncthing_gui_has_password(config));
    EXPECT_NE(config.find("<user>keelbay_v2</user>"), std::string::npos);
    EXPECT_NE(config.find("<password>$2a$"), std::string::npos) << "Syncthing keeps a hash";
    EXPECT_EQ(config.find(password), std::string::npos) << "and never the password itself";
    // Only the template under <defaults> that every configuration has, and no shared folder.
    EXPECT_EQ(config.substr(0, config.find("<defaults>")).find("<folder "), std::string::npos) << "no default folder";
    EXPECT_EQ(file_mode(syncthing_password_path(data)), 0600u);
    EXPECT_EQ(file_mode(data / "syncthing"), 0700u);
    auto lines = logs.lines();
    EXPECT_TRUE(
        std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("warning"); }));
}

}  // namespace
}  // namespace ostrel::sidecars
