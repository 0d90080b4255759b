/*
 * Describes who holds a TCP port by reading /proc on each call. It looks for a listening socket on
 * the port in the IPv4 table, then in the IPv6 table, and takes that line's uid and socket inode.
 * It then searches the readable /proc/PID/fd links for that inode to find the process. The uid is
 * named through the password database, and the program path comes from process_facts with the "
 * (deleted)" mark removed.
 */
#include "sidecars/port_holder.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "sidecars/process_facts.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

// The state-column value of a listening socket; lines in any other state are skipped.
constexpr std::string_view kListening = "0A";

struct Listener {
    uid_t uid = 0;
    std::string inode;
};

// Splits on runs of spaces and drops empty words, since table lines begin with padding: "  0:
// 0100007F:1F90" gives "0:" and "0100007F:1F90".
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find(' ');
        out.push_back(line.substr(0, end));
        line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    return out;
}

// A listening socket on `port` in one of the kernel's tables ("/proc/net/tcp", "/proc/net/tcp6"): each line reads
// "sl local_address rem_address st ... uid timeout inode", the address as hex "ADDR:PORT".
std::optional<Listener> find_listener(const char* table, std::uint16_t port) {
    auto text = read_whole_file(table);
    if (!text) return std::nullopt;
    // Port 8080 becomes ":1F90", matching the table's four uppercase hex digits, so the suffix
    // test hits only that exact port.
    const auto port_hex = fmt::format(":{:04X}", port);
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto words = fields(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The header line fails these checks; words[7] is the uid and words[9] the inode.
        if (words.size() < 10 || words[3] != kListening || !words[1].ends_with(port_hex)) continue;
        uid_t uid = 0;
        if (std::from_chars(words[7].data(), words[7].data() + words[7].size(), uid).ec != std::errc()) continue;
        return Listener{uid, std::string(words[9])};
    }
    return std::nullopt;
}

// The process that holds the socket, found among the descriptors this account may read.
std::optional<pid_t> socket_owner(const std::string& inode) {
    // Errors on /proc or on one process's fd folder (no permission, process gone) leave that walk
    // empty instead of throwing, so unreadable processes are passed over; the first match wins.
    const auto wanted = "socket:[" + inode + "]";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        pid_t pid = 0;
        // Entries such as "self" do not parse as numbers and are skipped.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
        std::error_code fd_error;
        for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_error)) {
            std::error_code link_error;
            if (fs::read_symlink(fd.path(), link_error).native() == wanted) return pid;
        }
    }
    return std::nullopt;
}

std::string account_name(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A failed lookup or an unknown uid falls back to the bare uid.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return fmt::format("account {} (uid {})", found->pw_name, uid);
    }
    return fmt::format("account uid {}", uid);
}

}  // namespace

std::optional<std::string> describe_port_holder(std::uint16_t port) {
    auto listener = find_listener("/proc/net/tcp", port);
    if (!listener) listener = find_listener("/proc/net/tcp6", port);
    if (!listener) return std::nullopt;
    auto text = account_name(listener->uid);
    // The process part is added only when an owner was found, and the program only when its facts
    // could be read.
    if (auto pid = socket_owner(listener->inode)) {
        auto facts = process_facts(*pid);
        text += facts && facts->program ? fmt::format(", process {} ({})", *pid, program_path(*facts->program).string())
                                        : fmt::format(", process {}", *pid);
    }
    return text;
}

}  // namespace ostrel::sidecars
