#include "sidecars/process_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unique_fd.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
// /proc/PID/stat and /proc/PID/status are a few hundred bytes; anything past this is not read.
constexpr std::size_t kProcFileLimit = std::size_t{16} * 1024;

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
}

// A file of the process's /proc folder, read through the folder's descriptor: once the process is gone the
// reads fail instead of showing a newer process that took the same id.
std::optional<std::string> read_proc_file(int folder, const char* name) {
    UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < kProcFileLimit) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    while (true) {
        const auto start = text.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) return found;
        text.remove_prefix(start);
        const auto end = text.find_first_of(" \t\n");
        found.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return found;
        text.remove_prefix(end);
    }
}

// The real and effective user of a status text, when they are the same.
std::optional<uid_t> status_uid(std::string_view status) {
    const auto at = status.find("\nUid:");
    if (at == std::string_view::npos) return std::nullopt;
    auto line = status.substr(at + 5);
    line = line.substr(0, line.find('\n'));
    const auto ids = words(line);
    if (ids.size() < 2) return std::nullopt;
    auto real = parse_number<uid_t>(ids[0]);
    auto effective = parse_number<uid_t>(ids[1]);
    if (!real || !effective || *real != *effective) return std::nullopt;
    return real;
}

}  // namespace

std::optional<ProcessFacts> process_facts(pid_t pid) {
    return process_facts(pid, {});
}

std::optional<ProcessFacts> process_facts(pid_t pid, const std::function<void()>& between_reads) {
    if (pid <= 0) return std::nullopt;
    UniqueFd folder(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::nullopt;
    auto stat = read_proc_file(folder.get(), "stat");
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses itself: the fields follow the last ")".
    const auto name_end = stat->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    const auto fields = words(std::string_view(*stat).substr(name_end + 1));
    // After the name: state, ppid, pgrp, ..., starttime is the 20th.
    if (fields.size() < 21) return std::nullopt;
    auto parent = parse_number<pid_t>(fields[1]);
    auto group = parse_number<pid_t>(fields[2]);
    auto start_time = parse_number<std::uint64_t>(fields[19]);
    if (!parent || !group || !start_time) return std::nullopt;
    ProcessFacts facts{.start_time = *start_time, .parent = *parent, .group = *group, .zombie = fields[0] == "Z"};
    if (auto status = read_proc_file(folder.get(), "status")) facts.uid = status_uid(*status);
    char target[4096];
    const ssize_t length = ::readlinkat(folder.get(), "exe", target, sizeof target);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        facts.program = fs::path(std::string(target, static_cast<std::size_t>(length)));
    }
    if (between_reads) between_reads();
    // The folder must still be the same process's: a stat read after it was gone would have failed.
    if (!read_proc_file(folder.get(), "stat")) return std::nullopt;
    return facts;
}

std::vector<pid_t> process_group_members(pid_t group) {
    std::vector<pid_t> members;
    DIR* listing = ::opendir("/proc");
    if (listing == nullptr) return members;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the listing is this call's own
    while (const dirent* entry = ::readdir(listing)) {
        auto pid = parse_number<pid_t>(entry->d_name);
        if (!pid) continue;
        auto facts = process_facts(*pid);
        if (facts && facts->group == group) members.push_back(*pid);
    }
    ::closedir(listing);
    return members;
}

std::optional<std::string> current_boot_id() {
    UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    char buffer[128];
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count <= 0) return std::nullopt;
    auto id = std::string(trim_ascii(std::string_view(buffer, static_cast<std::size_t>(count))));
    if (id.empty() || id.find_first_of(" \t\n") != std::string::npos) return std::nullopt;
    return id;
}

bool same_program(const fs::path& recorded, const fs::path& running) {
    return running == recorded || running.native() == recorded.native() + std::string(kDeletedMark);
}

fs::path program_path(const fs::path& running) {
    const auto& text = running.native();
    if (text.ends_with(kDeletedMark)) return fs::path(text.substr(0, text.size() - kDeletedMark.size()));
    return running;
}

ProcessHandle::ProcessHandle(pid_t pid) : pid_(pid) {
    // Called through syscall: the glibc 2.36 header declares pidfd_open without C linkage.
    if (pid > 0) fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        pid_ = std::exchange(other.pid_, 0);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::ended() const {
    if (fd_ < 0) return true;
    pollfd polled{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&polled, 1, 0) != 0;
}

bool ProcessHandle::signal(int signal_number) const {
    if (fd_ < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, fd_, signal_number, nullptr, 0) == 0;
}

}  // namespace ostrel::sidecars
