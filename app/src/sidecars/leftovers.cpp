#include "sidecars/leftovers.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "sidecars/launch.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kGrace = 5s;
constexpr auto kCheckInterval = 100ms;
constexpr auto kPgCtlTimeLimit = 30s;

// Spawns from the boot thread and restarts from the supervision task both rewrite the record.
std::mutex record_mutex;

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_words(std::string_view text, std::size_t max_words) {
    std::vector<std::string_view> words;
    while (!text.empty() && words.size() + 1 < max_words) {
        const auto start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) return words;
        text.remove_prefix(start);
        const auto end = text.find(' ');
        words.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    if (!text.empty()) words.push_back(text);
    return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> read_text(const fs::path& path) {
    auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// A recorded program matches the running one also when its file was replaced since (an update): the kernel then
// names it "PATH (deleted)".
bool same_program(const fs::path& recorded, const fs::path& running) {
    return running == recorded || running.native() == recorded.native() + " (deleted)";
}

bool leader_gone(const RecordedGroup& group) {
    auto facts = process_facts(group.pid);
    return !facts || facts->zombie || facts->start_time != group.start_time;
}

// ---- PostgreSQL --------------------------------------------------------------------------------------------

// Seconds since the epoch at which the process started, from its start time in ticks after boot.
std::optional<double> start_epoch(const ProcessFacts& facts) {
    auto stat = read_text("/proc/stat");
    if (!stat) return std::nullopt;
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    const auto line_end = stat->find('\n', at + 1);
    auto boot_time = parse_number<std::uint64_t>(
        std::string_view(*stat).substr(at + 7, line_end == std::string::npos ? std::string::npos : line_end - at - 7));
    const long ticks = sysconf(_SC_CLK_TCK);
    if (!boot_time || ticks <= 0) return std::nullopt;
    return static_cast<double>(*boot_time) + static_cast<double>(facts.start_time) / static_cast<double>(ticks);
}

// postmaster.pid names the postmaster's id (line 1), its data folder (line 2) and its start time in seconds since
// the epoch (line 3). The id counts only when a postgres program of that start time runs it: a reused id could
// belong to any other server.
std::optional<pid_t> live_postmaster(const fs::path& pgdata) {
    auto text = read_text(pgdata / "postmaster.pid");
    if (!text) return std::nullopt;
    auto lines = split_lines(*text);
    if (lines.size() < 3) return std::nullopt;
    auto pid = parse_number<pid_t>(trim_ascii(lines[0]));
    auto started = parse_number<std::uint64_t>(trim_ascii(lines[2]));
    if (!pid || !started || *pid <= 0) return std::nullopt;
    auto facts = process_facts(*pid);
    if (!facts || facts->zombie || facts->parent == getpid()) return std::nullopt;
    if (!facts->program || facts->program->filename() != "postgres") return std::nullopt;
    auto epoch = start_epoch(*facts);
    if (!epoch || std::fabs(*epoch - static_cast<double>(*started)) > 2.0) return std::nullopt;
    return pid;
}

void stop_leftover_postgres(const fs::path& bin_dir, const fs::path& data_dir) {
    const auto pgdata = data_dir / "pgdata";
    auto pid = live_postmaster(pgdata);
    if (!pid) return;
    logger()->warn("stopping the PostgreSQL that an earlier run left running (pid {})", *pid);
    process::Command command;
    command.program = postgres_bin_dir(bin_dir) / "pg_ctl";
    command.args = {"stop", "-D", path_text(pgdata, "pgdata"), "-m", "fast", "-t", "20"};
    command.env = postgres_tool_env(data_dir);
    command.stdin_mode = process::Stdio::Null;
    command.stdout_mode = process::Stdio::Capture;
    command.stderr_mode = process::Stdio::Capture;
    auto ran = process::run(command, kPgCtlTimeLimit);
    if (!ran || !ran->status.success()) {
        logger()->warn(
            "pg_ctl could not stop the earlier PostgreSQL: {}",
            ran ? ran->status.to_string() + " " + std::string(trim_ascii(ran->stderr_text)) : ran.error().full_text());
    }
}

// ---- recorded groups ---------------------------------------------------------------------------------------

// Whether the group of a recorded leader may be ended: its leader is still the recorded process of the recorded
// program (a zombie leader has no program left to check, but its start time is proof enough), or the leader is
// gone while members of its group live on: the kernel does not hand out an id that still names a group.
bool group_is_leftover(const RecordedGroup& group) {
    auto facts = process_facts(group.pid);
    if (!facts) return ::kill(-group.pid, 0) == 0;
    if (facts->start_time != group.start_time) return false;
    if (facts->parent == getpid()) return false;  // this process's own service: the manager swap stops it
    if (facts->group != group.pid) return false;
    if (facts->zombie) return true;
    return facts->program && same_program(group.program, *facts->program);
}

void end_leftover_groups(const std::vector<RecordedGroup>& recorded) {
    std::vector<RecordedGroup> ending;
    for (const auto& group : recorded) {
        if (!group_is_leftover(group)) continue;
        logger()->warn("ending {} left running by an earlier run (process group {})", group.kind, group.pid);
        (void)::kill(-group.pid, SIGTERM);
        ending.push_back(group);
    }
    const auto deadline = std::chrono::steady_clock::now() + kGrace;
    while (std::chrono::steady_clock::now() < deadline &&
           !std::ranges::all_of(ending, [](const RecordedGroup& group) { return leader_gone(group); })) {
        std::this_thread::sleep_for(kCheckInterval);
    }
    // Whatever is left of each group, leader or not, ends now.
    for (const auto& group : ending) (void)::kill(-group.pid, SIGKILL);
}

}  // namespace

std::string format_recorded_groups(const std::vector<RecordedGroup>& groups) {
    std::string text;
    for (const auto& group : groups) {
        text += fmt::format("{} {} {} {}\n", group.kind, group.pid, group.start_time, group.program.native());
    }
    return text;
}

std::vector<RecordedGroup> parse_recorded_groups(std::string_view text) {
    std::vector<RecordedGroup> groups;
    for (auto line : split_lines(text)) {
        auto words = split_words(line, 4);
        if (words.size() != 4) continue;
        auto pid = parse_number<pid_t>(words[1]);
        auto start_time = parse_number<std::uint64_t>(words[2]);
        if (words[0].empty() || !pid || *pid <= 1 || !start_time || !words[3].starts_with('/')) continue;
        groups.push_back({std::string(words[0]), *pid, *start_time, fs::path(std::string(words[3]))});
    }
    return groups;
}

std::optional<ProcessFacts> process_facts(pid_t pid) {
    auto stat = read_text(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses itself: the fields follow the last ")".
    const auto name_end = stat->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    auto fields = split_words(std::string_view(*stat).substr(name_end + 1), 64);
    // After the name: state, ppid, pgrp, ..., starttime is the 20th.
    if (fields.size() < 21) return std::nullopt;
    auto parent = parse_number<pid_t>(fields[1]);
    auto group = parse_number<pid_t>(fields[2]);
    auto start_time = parse_number<std::uint64_t>(fields[19]);
    if (!parent || !group || !start_time) return std::nullopt;
    ProcessFacts facts{.start_time = *start_time, .parent = *parent, .group = *group, .zombie = fields[0] == "Z"};
    std::error_code error;
    auto program = fs::read_symlink(fmt::format("/proc/{}/exe", pid), error);
    if (!error) facts.program = std::move(program);
    return facts;
}

void record_service_group(const fs::path& data_dir, SidecarKind kind, pid_t pid) {
    auto facts = process_facts(pid);
    if (!facts || !facts->program) {
        logger()->warn("could not record the process group of {} (pid {}): it is not readable in /proc",
                       kind_name(kind), pid);
        return;
    }
    std::lock_guard lock(record_mutex);
    const auto path = data_dir / kServiceGroupsFileName;
    auto groups = parse_recorded_groups(read_text(path).value_or(""));
    std::erase_if(groups, [&](const RecordedGroup& group) { return group.kind == kind_name(kind); });
    groups.push_back({std::string(kind_name(kind)), pid, facts->start_time, *facts->program});
    if (auto written = write_private_file_atomically(path, format_recorded_groups(groups)); !written) {
        logger()->warn("could not record the process group of {}: {}", kind_name(kind), written.error().full_text());
    }
}

void clear_leftover_services(const fs::path& bin_dir, const fs::path& data_dir) {
    stop_leftover_postgres(bin_dir, data_dir);
    std::lock_guard lock(record_mutex);
    const auto path = data_dir / kServiceGroupsFileName;
    auto text = read_text(path);
    if (!text) return;
    end_leftover_groups(parse_recorded_groups(*text));
    if (auto written = write_private_file_atomically(path, ""); !written) {
        logger()->warn("could not empty the record of started services: {}", written.error().full_text());
    }
}

}  // namespace ostrel::sidecars
