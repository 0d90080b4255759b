// role.json may hold an external database's URL, password included: a file that other accounts can read is
// tightened at start with one warning that names the file, and the password shows in no log line of a whole boot.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "boot/bring_up.h"
#include "boot/hub_probes.h"
#include "records/role_store.h"
#include "shell/first_run_window.h"
#include "shell_fixture.h"
#include "test_support/log_capture.h"
#include "test_support/scripted_http_server.h"
#include "test_support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpServer;

constexpr std::string_view kPassword = "Ex7ernal-Pa55word";

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(RoleFileSecrecy, AnExposedFileIsTightenedWithOneWarningAndTheWholeBootLogsNoPassword) {
    set_first_run_mode(FirstRunMode{FirstRunMode::Done{}});
    testing::TempHome home;
    test::LogCapture logs({"keel_bay_v2", "keel_bay_v2::boot", "keel_bay_v2::splash", "keel_bay_v2::sidecars",
                           "keel_bay_v2::firstrun", "keel_bay_v2::window_state", "framework::core"});
    test::TempDir app_dir("ostrel-app");
    const auto binaries = app_dir.path() / "resources" / "binaries";
    std::filesystem::create_directories(binaries);
    // `syncthing generate` (run before Syncthing's first start) leaves a configuration whose GUI has a password.
    const char* generate =
        "[ \"$1\" = generate ] && { printf '<gui ><user>u</user><password>p</password></gui>' "
        ">\"$3/config.xml\"; exit; }\n";
    for (const char* name : {"tailscaled", "syncthing"}) {
        std::ofstream(binaries / name) << "#!/bin/sh\n"
                                       << (name == std::string_view("syncthing") ? generate : "") << "exec sleep 600\n";
        ::chmod((binaries / name).c_str(), 0755);
    }
    ScriptedHttpServer hub;
    hub.on("/api/health",
           ScriptedHttpServer::answer("HTTP/1.1 200 OK", R"({"ok":true,"service":"hub-api","version":"0.3.0"})",
                                      "Content-Type: application/json\r\n"));
    hub.on("/api/version",
           ScriptedHttpServer::answer("HTTP/1.1 200 OK",
                                      R"({"commit":")" + std::string(build_commit_stamp()) + R"(","branch":"main"})",
                                      "Content-Type: application/json\r\n"));

    // As an older build (or a hand edit) left it: readable by every account.
    const auto role_file = home.data_dir() / "role.json";
    std::filesystem::create_directories(home.data_dir());
    const std::string text =
        "{\n  \"role\": \"client\",\n  \"hub_api_url\": \"" + hub.base() +
        "\",\n  \"api_port\": 8000,\n  \"external_db_url\": \"postgresql://keel:" + std::string(kPassword) +
        "@db.example:5432/keel\"\n}";
    std::ofstream(role_file) << text;
    ::chmod(role_file.c_str(), 0644);

    {
        testing::ShellOptions options;
        options.executable = app_dir.path() / "keel-bay-v2";
        testing::HeadlessShell shell(options);
        shell.app().manage(BootTimings{.hub_probe_deadline = 10min, .hub_probe_pause = 750ms, .safety_net = 10min});
        std::thread boot([app = shell.app()] { run_boot_thread(app); });
        boot.join();
        EXPECT_TRUE(shell.backend().window("main-0"));
    }

    EXPECT_EQ(mode_of(role_file), 0600);
    EXPECT_EQ(test::read_all(role_file), text);
    int warnings = 0;
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find("db.example"), std::string::npos) << line;
        if (line.find(role_file.native()) != std::string::npos) {
            ++warnings;
            EXPECT_TRUE(line.starts_with("warning ")) << line;
        }
    }
    EXPECT_EQ(warnings, 1);

    // The next start finds nothing to tighten and says nothing more.
    {
        testing::ShellOptions options;
        options.executable = app_dir.path() / "keel-bay-v2";
        testing::HeadlessShell shell(options);
    }
    warnings = 0;
    for (const auto& line : logs.lines()) warnings += line.find(role_file.native()) != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace ostrel
