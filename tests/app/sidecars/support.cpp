#include "support.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sstream>
#include <thread>

namespace ostrel::sidecars::testing {

fs::path standin_path() {
    return OSTREL_STANDIN_PATH;
}
fs::path tailscaled_standin_path() {
    return OSTREL_TAILSCALED_STANDIN_PATH;
}

fs::path make_bin_dir(const fs::path& root) {
    auto bin = root / "resources" / "binaries";
    fs::create_directories(bin);
    for (const char* name : {"hub-api", "keelbay-v2-agent", "syncthing"}) {
        fs::create_symlink(standin_path(), bin / name);
    }
    fs::create_symlink(tailscaled_standin_path(), bin / "tailscaled");
    return bin;
}

std::vector<nlohmann::json> read_records(const fs::path& record_dir, const std::string& program) {
    std::vector<nlohmann::json> records;
    std::error_code ignored;
    // A missing folder sets the error code instead of throwing, so the result is simply empty.
    for (const auto& entry : fs::directory_iterator(record_dir, ignored)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(program + ".") && name.ends_with(".json")) {
            records.push_back(nlohmann::json::parse(read_all(entry.path())));
        }
    }
    // Oldest first, by the started_ns each record holds.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a["started_ns"].template get<std::int64_t>() < b["started_ns"].template get<std::int64_t>();
    });
    return records;
}

bool group_alive(pid_t group) {
    // Signal 0 to a negative pid only probes the group; EPERM means members exist but belong to
    // another account.
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

bool process_running(pid_t pid) {
    auto stat = read_all(fs::path("/proc") / std::to_string(pid) / "stat");
    // The state follows the last ')', since the command name itself may hold ')' or spaces.
    auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    char state = stat[name_end + 2];
    return state != 'Z' && state != 'X';
}

bool kill_pending(pid_t pid) {
    std::istringstream status(read_all(fs::path("/proc") / std::to_string(pid) / "status"));
    // These masks are hex with signal n at bit n-1, so SIGKILL (9) is 0x100; SigPnd is the
    // thread's, ShdPnd the whole process's.
    constexpr auto kKillBit = std::uint64_t{1} << (SIGKILL - 1);
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
        if ((std::stoull(line.substr(line.find(':') + 1), nullptr, 16) & kKillBit) != 0) return true;
    }
    return false;
}

bool left_alone(pid_t pid, std::chrono::milliseconds watch) {
    if (!process_running(pid) || kill_pending(pid)) return false;
    return !eventually([&] { return !process_running(pid); }, watch);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A final check, so a condition met during the last sleep still counts.
    return condition();
}

unsigned file_mode(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Keeps the permission, setuid, setgid and sticky bits; the file type is dropped.
    return info.st_mode & 07777;
}

}  // namespace ostrel::sidecars::testing
