#pragma once
// Helpers of the supervisor's tests: temporary folders, a binaries folder of stand-ins, what the stand-ins
// recorded, captured log lines, environment overrides and process-table checks.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace ostrel::sidecars::testing {

namespace fs = std::filesystem;

using test::read_all;
using test::ScopedEnv;

// A fresh folder under /tmp that the unprivileged account may enter, removed afterwards.
class TempDir : public test::TempDir {
public:
    TempDir() : test::TempDir("ostrel-sidecars", Access::OthersMayEnter) {}
};

fs::path standin_path();
fs::path tailscaled_standin_path();

// `root/resources/binaries` with every service linked to a stand-in; answers the binaries folder.
fs::path make_bin_dir(const fs::path& root);

// What stand-ins named `program` recorded in `record_dir`, oldest first.
std::vector<nlohmann::json> read_records(const fs::path& record_dir, const std::string& program);

// Captures the log lines of the supervisor's targets as "level message".
class LogCapture : public test::LogCapture {
public:
    LogCapture() : test::LogCapture({"keel_bay_v2", "keel_bay_v2::sidecars"}) {}
};

// A temporary tree whose binaries folder holds stand-ins that serve until stopped and record, in `records`,
// what they were started with.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(records); }

    TempDir root;
    fs::path bin = make_bin_dir(root.path());
    fs::path data = root.path() / "data";
    fs::path records = root.path() / "records";
    ScopedEnv record_env{"OSTREL_STANDIN_RECORD_DIR", records.string()};
    ScopedEnv mode{"OSTREL_STANDIN_MODE", "serve"};
    LogCapture logs;
};

// True while any process of the group exists.
bool group_alive(pid_t group);

// True while the process exists and has not exited (a zombie waiting to be reaped counts as gone).
bool process_running(pid_t pid);

// Whether a SIGKILL has been sent to the process and waits to be acted on: a KILL sent a moment ago shows here
// before the process has ended.
bool kill_pending(pid_t pid);

// True when nothing ends the process: it runs, no KILL waits for it, and it is still running after `watch`. A KILL
// sent before the call is seen at once however busy the machine, a slower end within the watch after it.
bool left_alone(pid_t pid, std::chrono::milliseconds watch = std::chrono::seconds(1));

// How long a test waits for something that is bound to happen: far above what it takes on a loaded machine under
// the sanitizers, so that the limit only ends a test that hangs.
inline constexpr std::chrono::minutes kPatience{2};

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience);

unsigned file_mode(const fs::path& path);

}  // namespace ostrel::sidecars::testing
