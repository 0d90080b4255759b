#include "sidecars/leftovers.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/process.h"
#include "base/text.h"
#include "sidecars/launch.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kPgCtlTimeLimit{30};
constexpr std::string_view kBootPrefix = "boot ";
// How much earlier than the start time /proc gives postmaster.pid's (whole seconds) may say the server started.
constexpr double kPostmasterStartSlack = 2.0;

// Spawns from the boot thread, restarts from the supervision task and stops all rewrite the record.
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

// A file of the data folder that decides what is signalled: none when it is missing, or when it is not a file
// this account wrote (then with a warning).
std::optional<std::string> read_trusted(const fs::path& path, std::size_t limit) {
    auto text = read_own_file(path, limit);
    if (!text) {
        logger()->warn("ignoring {}: {}", path.string(), text.error().full_text());
        return std::nullopt;
    }
    return std::move(*text);
}

// ---- PostgreSQL --------------------------------------------------------------------------------------------

// Seconds since the epoch at which the process started, from its start time in ticks after boot.
std::optional<double> start_epoch(const ProcessFacts& facts) {
    auto stat = read_whole_file("/proc/stat");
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

// The data folder a postmaster.pid names is `pgdata` itself (the same folder, however spelled): a file copied from
// another cluster describes that cluster's server, not ours.
bool names_our_pgdata(std::string_view named, const fs::path& pgdata) {
    if (named.empty() || named.find('\0') != std::string_view::npos) return false;
    std::error_code error;
    const bool same = fs::equivalent(fs::path(std::string(named)), pgdata, error);
    return same && !error;
}

// postmaster.pid names the postmaster's id (line 1), its data folder (line 2) and its start time in seconds since
// the epoch (line 3). The id counts only when the file names our data folder and a postgres program of this
// account with that start time runs it: a reused id could belong to any other server.
std::optional<pid_t> live_postmaster(const fs::path& pgdata) {
    auto text = read_trusted(pgdata / "postmaster.pid", kPostmasterPidLimit);
    if (!text) return std::nullopt;
    auto lines = split_lines(*text);
    if (lines.size() < 3) return std::nullopt;
    if (!names_our_pgdata(lines[1], pgdata)) {
        logger()->info("{} names another data folder: not ours to stop", (pgdata / "postmaster.pid").string());
        return std::nullopt;
    }
    auto pid = parse_number<pid_t>(trim_ascii(lines[0]));
    auto started = parse_number<std::uint64_t>(trim_ascii(lines[2]));
    if (!pid || !started || *pid <= 1) return std::nullopt;
    auto facts = process_facts(*pid);
    if (!facts || facts->zombie || facts->parent == getpid() || facts->uid != geteuid()) return std::nullopt;
    if (!facts->program || program_path(*facts->program).filename() != "postgres") return std::nullopt;
    auto epoch = start_epoch(*facts);
    // The server writes its start time itself, some time after the process began (seconds later on a busy machine),
    // so only a process that began after that time is another one that took the number over.
    if (!epoch || *epoch > static_cast<double>(*started) + kPostmasterStartSlack) return std::nullopt;
    return pid;
}

void stop_leftover_postgres(const fs::path& bin_dir, const fs::path& data_dir) {
    const auto pgdata = data_dir / "pgdata";
    auto pid = live_postmaster(pgdata);
    if (!pid) return;
    logger()->warn("stopping the PostgreSQL that an earlier run left running (pid {})", *pid);
    process::Command command;
    command.program = postgres_bin_dir(bin_dir) / "pg_ctl";
    command.args = {"stop", "-D", pgdata.native(), "-m", "fast", "-t", "20"};
    // pg_ctl stop only signals and watches postmaster.pid: it needs no password.
    command.env = {{"LC_ALL", "C"}};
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

// The programs a service of this installation runs: what the binaries folder's entries resolve to, PostgreSQL in
// its tool folder, and what the record itself names.
std::set<fs::path> our_programs(const fs::path& bin_dir, const std::vector<RecordedGroup>& recorded) {
    std::set<fs::path> programs;
    auto add = [&](const fs::path& path) {
        std::error_code error;
        auto resolved = fs::canonical(path, error);
        if (!error) programs.insert(resolved);
    };
    for (const char* name : {"hub-api", "keelbay-v2-agent", "tailscaled", "tailscale", "syncthing"}) {
        add(bin_dir / name);
    }
    add(postgres_bin_dir(bin_dir) / "postgres");
    for (const auto& group : recorded) programs.insert(group.program);
    return programs;
}

// The recorded leader is still the recorded process, of the recorded program, run by this account, leading its
// group: the whole group may be signalled.
bool leader_matches(const RecordedGroup& group) {
    auto facts = process_facts(group.pid);
    return facts && !facts->zombie && facts->start_time == group.start_time && facts->group == group.pid &&
           facts->uid == geteuid() && facts->program && same_program(group.program, *facts->program);
}

// A member of a group whose leader is gone is ours only on its own proof: this account, a program of ours,
// started no earlier than the recorded leader (start times count within this boot, which the record's boot id
// has shown), still in that group.
bool member_is_ours(pid_t pid, const RecordedGroup& group, const std::set<fs::path>& programs) {
    auto facts = process_facts(pid);
    return facts && !facts->zombie && facts->group == group.pid && facts->uid == geteuid() &&
           facts->start_time >= group.start_time && facts->program && programs.contains(program_path(*facts->program));
}

std::chrono::milliseconds grace_of(std::string_view kind, const StopTimings& timings) {
    return kind == kind_name(SidecarKind::HubApi) ? timings.hub_api_grace : timings.other_grace;
}

// One thing being ended: a whole group through its leader, or a single proven member.
struct Ending {
    RecordedGroup group;
    ProcessHandle process;
    bool whole_group = false;
    Clock::time_point deadline;
};

// Opens a handle on a process and proves it after opening, so that the handle is bound to the process proven.
std::optional<ProcessHandle> proven_handle(pid_t pid, const std::function<bool()>& proof) {
    ProcessHandle handle(pid);
    if (!handle.valid() || !proof() || handle.ended()) return std::nullopt;
    return handle;
}

// Members of a group whose leader is gone, each proven ours, are sent `signal_number` one by one.
std::vector<ProcessHandle> signal_proven_members(const RecordedGroup& group, const std::set<fs::path>& programs,
                                                 int signal_number) {
    std::vector<ProcessHandle> signalled;
    for (pid_t member : process_group_members(group.pid)) {
        auto handle = proven_handle(member, [&] { return member_is_ours(member, group, programs); });
        if (!handle) continue;
        if (handle->signal(signal_number)) signalled.push_back(std::move(*handle));
    }
    return signalled;
}

// Starts ending what is proven left of one recorded group; answers what must be waited for.
std::vector<Ending> start_ending(const RecordedGroup& group, const std::set<fs::path>& programs,
                                 const StopTimings& timings) {
    std::vector<Ending> endings;
    const auto deadline = Clock::now() + grace_of(group.kind, timings);
    auto facts = process_facts(group.pid);
    if (facts && facts->start_time != group.start_time) {
        // The id names another process now: the group of that number is that process's, not the recorded one.
        logger()->info("{} of an earlier run is gone (its process id {} now names another process)", group.kind,
                       group.pid);
        return endings;
    }
    if (auto leader = proven_handle(group.pid, [&] { return leader_matches(group); })) {
        logger()->warn("ending {} left running by an earlier run (process group {})", group.kind, group.pid);
        (void)::kill(-group.pid, SIGTERM);
        endings.push_back({.group = group, .process = std::move(*leader), .whole_group = true, .deadline = deadline});
        return endings;
    }
    if (facts && !facts->zombie) {
        // The recorded process, but not run as recorded (another program, account or group): not ours to end.
        logger()->info("{} of an earlier run (pid {}) no longer runs as recorded: left alone", group.kind, group.pid);
        return endings;
    }
    for (auto& member : signal_proven_members(group, programs, SIGTERM)) {
        logger()->warn("ending {} left running by an earlier run (pid {} of process group {}, whose leader is gone)",
                       group.kind, member.pid(), group.pid);
        endings.push_back({.group = group, .process = std::move(member), .whole_group = false, .deadline = deadline});
    }
    return endings;
}

// Ends `ending` by force: the whole group only while its leader still matches the record; otherwise what is
// left of it that is proven ours, one by one.
void kill_what_is_left(const Ending& ending, const std::set<fs::path>& programs) {
    if (!ending.whole_group) {
        (void)ending.process.signal(SIGKILL);
        return;
    }
    if (!ending.process.ended() && leader_matches(ending.group)) {
        (void)::kill(-ending.group.pid, SIGKILL);
        return;
    }
    (void)signal_proven_members(ending.group, programs, SIGKILL);
}

void end_leftover_groups(const std::vector<RecordedGroup>& recorded, const fs::path& bin_dir,
                         const StopTimings& timings) {
    const auto programs = our_programs(bin_dir, recorded);
    std::vector<Ending> pending;
    for (const auto& group : recorded) {
        for (auto& ending : start_ending(group, programs, timings)) pending.push_back(std::move(ending));
    }
    while (!pending.empty()) {
        const auto now = Clock::now();
        std::erase_if(pending, [&](const Ending& ending) {
            if (ending.process.ended()) {
                // The leader went on TERM: members that outlive it and are proven ours end now, as a stop ends
                // what is left of a group.
                if (ending.whole_group) (void)signal_proven_members(ending.group, programs, SIGKILL);
                return true;
            }
            if (now < ending.deadline) return false;
            logger()->warn("{} left running by an earlier run did not exit on SIGTERM — SIGKILL", ending.group.kind);
            kill_what_is_left(ending, programs);
            return true;
        });
        if (!pending.empty()) std::this_thread::sleep_for(timings.check_interval);
    }
}

// Writes the record, or removes it when it names no service.
void store_record(const fs::path& path, const ServiceRecord& record) {
    if (record.groups.empty()) {
        std::error_code error;
        fs::remove(path, error);
        if (error) logger()->warn("could not remove the record of started services: {}", error.message());
        return;
    }
    if (auto written = write_private_file_atomically(path, format_service_record(record)); !written) {
        logger()->warn("could not write the record of started services: {}", written.error().full_text());
    }
}

// The record as this boot may use it: empty when there is none, when it is not ours to read, or when it is of
// another boot.
ServiceRecord current_record(const fs::path& path, const std::optional<std::string>& boot_id) {
    auto text = read_trusted(path, kServiceGroupsLimit);
    if (!text) return {.boot_id = boot_id.value_or(""), .groups = {}};
    auto record = parse_service_record(*text);
    if (!boot_id || record.boot_id != *boot_id) return {.boot_id = boot_id.value_or(""), .groups = {}};
    return record;
}

}  // namespace

std::string format_service_record(const ServiceRecord& record) {
    std::string text;
    if (!record.boot_id.empty()) text += fmt::format("{}{}\n", kBootPrefix, record.boot_id);
    for (const auto& group : record.groups) {
        text += fmt::format("{} {} {} {}\n", group.kind, group.pid, group.start_time, group.program.native());
    }
    return text;
}

ServiceRecord parse_service_record(std::string_view text) {
    ServiceRecord record;
    auto lines = split_lines(text);
    if (!lines.empty() && lines.front().starts_with(kBootPrefix)) {
        record.boot_id = std::string(trim_ascii(lines.front().substr(kBootPrefix.size())));
        lines.erase(lines.begin());
    }
    for (auto line : lines) {
        auto words = split_words(line, 4);
        if (words.size() != 4) continue;
        auto pid = parse_number<pid_t>(words[1]);
        auto start_time = parse_number<std::uint64_t>(words[2]);
        if (words[0].empty() || !pid || *pid <= 1 || !start_time || !words[3].starts_with('/')) continue;
        record.groups.push_back({std::string(words[0]), *pid, *start_time, fs::path(std::string(words[3]))});
    }
    return record;
}

void record_service_group(const fs::path& data_dir, SidecarKind kind, pid_t pid) {
    if (data_dir.empty()) return;
    auto facts = process_facts(pid);
    if (!facts || !facts->program) {
        logger()->warn("could not record the process group of {} (pid {}): it is not readable in /proc",
                       kind_name(kind), pid);
        return;
    }
    std::lock_guard lock(record_mutex);
    const auto path = data_dir / kServiceGroupsFileName;
    auto record = current_record(path, current_boot_id());
    std::erase_if(record.groups, [&](const RecordedGroup& group) { return group.kind == kind_name(kind); });
    record.groups.push_back({std::string(kind_name(kind)), pid, facts->start_time, *facts->program});
    store_record(path, record);
}

void forget_service_group(const fs::path& data_dir, SidecarKind kind, pid_t pid) {
    if (data_dir.empty()) return;
    std::lock_guard lock(record_mutex);
    const auto path = data_dir / kServiceGroupsFileName;
    auto text = read_trusted(path, kServiceGroupsLimit);
    if (!text) return;
    auto record = parse_service_record(*text);
    const auto count = std::erase_if(
        record.groups, [&](const RecordedGroup& group) { return group.kind == kind_name(kind) && group.pid == pid; });
    if (count > 0 || record.groups.empty()) store_record(path, record);
}

void clear_leftover_services(const fs::path& bin_dir, const fs::path& data_dir, const StopTimings& timings) {
    stop_leftover_postgres(bin_dir, data_dir);
    std::lock_guard lock(record_mutex);
    const auto path = data_dir / kServiceGroupsFileName;
    auto text = read_trusted(path, kServiceGroupsLimit);
    if (!text) return;
    auto record = parse_service_record(*text);
    const auto boot_id = current_boot_id();
    if (!boot_id || record.boot_id != *boot_id) {
        // Start times and ids of another boot say nothing about the processes of this one.
        logger()->info("dropping the record of started services of another boot, unread");
        store_record(path, {});
        return;
    }
    ServiceRecord kept{.boot_id = record.boot_id, .groups = {}};
    std::vector<RecordedGroup> earlier;
    for (const auto& group : record.groups) {
        auto facts = process_facts(group.pid);
        // This process's own running service (a second boot): the manager swap stops it, and its entry goes then.
        if (facts && !facts->zombie && facts->start_time == group.start_time && facts->parent == getpid()) {
            kept.groups.push_back(group);
        } else {
            earlier.push_back(group);
        }
    }
    end_leftover_groups(earlier, bin_dir, timings);
    store_record(path, kept);
}

}  // namespace ostrel::sidecars
