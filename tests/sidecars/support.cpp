/*
 * Helpers shared by the sidecar tests. They provide a temporary directory removed on destruction,
 * and a binaries folder whose programs are symlinks to the paths compiled in as
 * OSTREL_STANDIN_PATH and OSTREL_TAILSCALED_STANDIN_PATH. They also read per-program JSON record
 * files oldest first, set an environment variable for a scope and restore it afterwards, and offer
 * polling and file-reading helpers.
 */
#include "support.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrel::sidecars::testing {

TempDir::TempDir() {
    std::string pattern = "/tmp/ostrel-sidecars-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern then holds the created path. Without the
    // directory no test can go on, hence the abort.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    // Mode 0755: anyone can list and enter the directory, but only the owner can write to it.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
    // The error_code form keeps the destructor from throwing.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path standin_path() {
    return OSTREL_STANDIN_PATH;
}
fs::path tailscaled_standin_path() {
    return OSTREL_TAILSCALED_STANDIN_PATH;
}

fs::path make_bin_dir(const fs::path& root) {
    auto bin = root / "resources" / "binaries";
    fs::create_directories(bin);
    // All three programs link to the same target.
    for (const char* name : {"hub-api", "keelbay-v2-agent", "syncthing"}) {
        fs::create_symlink(standin_path(), bin / name);
    }
    fs::create_symlink(tailscaled_standin_path(), bin / "tailscaled");
    return bin;
}

std::vector<nlohmann::json> read_records(const fs::path& record_dir, const std::string& program) {
    std::vector<std::pair<fs::file_time_type, nlohmann::json>> found;
    std::error_code ignored;
    // A missing record directory gives an empty result instead of an error.
    for (const auto& entry : fs::directory_iterator(record_dir, ignored)) {
        auto name = entry.path().filename().string();
        // Matches "<program>.<anything>.json", so for "syncthing" a file such as
        // "syncthing.1.json" counts.
        if (name.starts_with(program + ".") && name.ends_with(".json")) {
            found.emplace_back(entry.last_write_time(), nlohmann::json::parse(file_text(entry.path())));
        }
    }
    // Sorted by last write time, so records come oldest first.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<nlohmann::json> records;
    for (auto& [time, json] : found) records.push_back(std::move(json));
    return records;
}

// The old value is saved before the change so the destructor can restore it; a nullopt value
// unsets the variable.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

bool group_alive(pid_t group) {
    // A negative pid with signal 0 probes the whole process group without signalling it. EPERM
    // means the group exists but may not be signalled.
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that turns true at the very end is not
    // missed.
    return condition();
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

unsigned file_mode(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Keeps the permission and special bits only. If stat fails, info stays zeroed and the result
    // is 0.
    return info.st_mode & 07777;
}

}  // namespace ostrel::sidecars::testing
