#include "framework/linux/proc_port_owners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace ostrel::framework::linux_proc {

namespace {

// A socket table line is about 150 bytes; a machine with a hundred thousand sockets stays well under this.
constexpr std::size_t kSocketTableLimit = std::size_t{256} << 20;
// /proc/PID/stat is a few hundred bytes.
constexpr std::size_t kStatLimit = std::size_t{16} * 1024;
constexpr std::string_view kListenState = "0A";

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
    Number value{};
    const auto* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    while (true) {
        const auto start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos) return found;
        text.remove_prefix(start);
        const auto end = text.find_first_of(" \t");
        found.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return found;
        text.remove_prefix(end);
    }
}

// The kernel prints each 32-bit word of the address as it lies in memory, as one %08X number: reading the words
// back the same way gives the address's bytes on any byte order.
template <std::size_t Words>
std::optional<std::array<std::uint32_t, Words>> address_words(std::string_view hex) {
    if (hex.size() != Words * 8) return std::nullopt;
    std::array<std::uint32_t, Words> found{};
    for (std::size_t i = 0; i < Words; ++i) {
        auto word = parse_number<std::uint32_t>(hex.substr(i * 8, 8), 16);
        if (!word) return std::nullopt;
        found[i] = *word;
    }
    return found;
}

std::optional<ListeningLine> parse_line(std::string_view line, bool ipv6) {
    const auto fields = words(line);
    if (fields.size() < 10 || fields[3] != kListenState) return std::nullopt;
    const auto colon = fields[1].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_number<std::uint16_t>(fields[1].substr(colon + 1), 16);
    auto uid = parse_number<uid_t>(fields[7]);
    auto inode = parse_number<std::uint64_t>(fields[9]);
    if (!port || !uid || !inode) return std::nullopt;
    ListeningLine found{.address = {}, .port = *port, .uid = *uid, .inode = *inode, .accepts_ipv4_loopback = false};
    char text[INET6_ADDRSTRLEN] = {};
    if (ipv6) {
        auto raw = address_words<4>(fields[1].substr(0, colon));
        if (!raw) return std::nullopt;
        in6_addr address{};
        std::memcpy(&address, raw->data(), sizeof address);
        if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) return std::nullopt;
        const bool any = IN6_IS_ADDR_UNSPECIFIED(&address);
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&address);
        std::uint32_t mapped_v4 = 0;
        std::memcpy(&mapped_v4, &address.s6_addr[12], sizeof mapped_v4);
        found.accepts_ipv4_loopback =
            any || (mapped && (mapped_v4 == htonl(INADDR_ANY) || mapped_v4 == htonl(INADDR_LOOPBACK)));
    } else {
        auto raw = address_words<1>(fields[1].substr(0, colon));
        if (!raw) return std::nullopt;
        in_addr address{};
        std::memcpy(&address, raw->data(), sizeof address);
        if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::nullopt;
        found.accepts_ipv4_loopback = address.s_addr == htonl(INADDR_ANY) || address.s_addr == htonl(INADDR_LOOPBACK);
    }
    found.address = text;
    return found;
}

Result<std::string> read_bounded(int folder, const char* name, std::size_t limit) {
    UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return failf("cannot open {}: {}", name, std::strerror(errno));
    std::string text;
    char buffer[8192];
    while (true) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return failf("cannot read {}: {}", name, std::strerror(errno));
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > limit) return failf("{} is larger than {} bytes", name, limit);
    }
}

// The listening sockets that take connections to 127.0.0.1:port, without their processes.
Result<std::vector<ListeningLine>> loopback_lines(std::uint16_t port) {
    std::vector<ListeningLine> found;
    for (const auto& [name, ipv6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
        // A kernel without IPv6 has no tcp6 table, and then no IPv6 listener either.
        if (ipv6 && ::access(name, F_OK) != 0 && errno == ENOENT) continue;
        auto text = read_bounded(AT_FDCWD, name, kSocketTableLimit);
        if (!text) return std::unexpected(std::move(text.error()).context("reading the listening sockets"));
        for (auto& line : parse_listening_lines(*text, ipv6)) {
            if (line.port == port && line.accepts_ipv4_loopback) found.push_back(std::move(line));
        }
    }
    return found;
}

// The socket inodes among the descriptors of the process whose /proc folder is `folder`; none when unreadable.
std::set<std::uint64_t> socket_inodes(int folder) {
    std::set<std::uint64_t> inodes;
    const int fd_folder = ::openat(folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_folder < 0) return inodes;
    DIR* listing = ::fdopendir(fd_folder);
    if (listing == nullptr) {
        ::close(fd_folder);
        return inodes;
    }
    constexpr std::string_view kPrefix = "socket:[";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the listing is this call's own
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const ssize_t length = ::readlinkat(fd_folder, entry->d_name, target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
        std::string_view link(target, static_cast<std::size_t>(length));
        if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
        if (auto inode = parse_number<std::uint64_t>(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1))) {
            inodes.insert(*inode);
        }
    }
    ::closedir(listing);
    return inodes;
}

struct StatFacts {
    std::uint64_t start_stamp = 0;
    bool zombie = false;
};

// Reads stat through the process's folder: once the process is gone the read fails, even when its id is reused.
std::optional<StatFacts> read_stat(int folder) {
    auto stat = read_bounded(folder, "stat", kStatLimit);
    if (!stat) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields follow the last ")".
    const auto name_end = stat->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    const auto fields = words(std::string_view(*stat).substr(name_end + 1));
    // After the name: state is the first, starttime the twentieth.
    if (fields.size() < 20) return std::nullopt;
    auto start = parse_number<std::uint64_t>(fields[19]);
    if (!start) return std::nullopt;
    return StatFacts{.start_stamp = *start, .zombie = fields[0] == "Z"};
}

UniqueFd open_process_folder(pid_t pid) {
    if (pid <= 0) return UniqueFd(-1);
    return UniqueFd(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The socket inodes that `process` holds, while it is that process; none once it has ended or its id was reused.
std::set<std::uint64_t> sockets_of(const ProcessRef& process) {
    auto folder = open_process_folder(process.pid);
    if (folder.get() < 0) return {};
    auto before = read_stat(folder.get());
    if (!before || before->zombie || before->start_stamp != process.start_stamp) return {};
    auto inodes = socket_inodes(folder.get());
    // Still the same process after the listing: a folder of a process that has gone reads nothing.
    if (!read_stat(folder.get())) return {};
    return inodes;
}

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

std::string program_of(int folder) {
    char target[4096];
    const ssize_t length = ::readlinkat(folder, "exe", target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
    return {target, static_cast<std::size_t>(length)};
}

// Names the owners of `lines`: the account from the socket table, the process from a walk over the readable
// /proc/PID/fd folders.
std::vector<PortListener> with_owners(const std::vector<ListeningLine>& lines) {
    std::vector<PortListener> listeners;
    for (const auto& line : lines) {
        listeners.push_back(
            {.address = line.address,
             .socket = line.inode,
             .owner = {.uid = line.uid, .user = user_name(line.uid), .pid = std::nullopt, .program = {}}});
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return listeners;
    std::size_t unnamed = listeners.size();
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the listing is this call's own
    for (const dirent* entry = ::readdir(proc); entry != nullptr && unnamed > 0; entry = ::readdir(proc)) {
        auto pid = parse_number<pid_t>(entry->d_name);
        if (!pid) continue;
        auto folder = open_process_folder(*pid);
        if (folder.get() < 0) continue;
        const auto inodes = socket_inodes(folder.get());
        for (auto& listener : listeners) {
            if (listener.owner.pid || !inodes.contains(listener.socket)) continue;
            listener.owner.pid = *pid;
            listener.owner.program = program_of(folder.get());
            --unnamed;
        }
    }
    ::closedir(proc);
    return listeners;
}

}  // namespace

std::vector<ListeningLine> parse_listening_lines(std::string_view text, bool ipv6) {
    std::vector<ListeningLine> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (auto line = parse_line(text.substr(0, end), ipv6)) found.push_back(std::move(*line));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return found;
}

Result<std::vector<PortListener>> ProcPortOwners::loopback_listeners(std::uint16_t port) const {
    return with_owners(TRY(loopback_lines(port)));
}

Result<PortHolding> ProcPortOwners::check_holder(std::uint16_t port, const ProcessRef& process) const {
    const auto lines = TRY(loopback_lines(port));
    if (lines.empty()) return PortHolding{};
    const auto held = sockets_of(process);
    std::vector<ListeningLine> others;
    for (const auto& line : lines) {
        if (!held.contains(line.inode)) others.push_back(line);
    }
    if (others.empty()) return PortHolding{.state = PortHolding::State::HeldByProcess, .others = {}};
    return PortHolding{.state = PortHolding::State::HeldByAnother, .others = with_owners(others)};
}

std::optional<std::uint64_t> ProcPortOwners::start_stamp(pid_t pid) const {
    auto folder = open_process_folder(pid);
    if (folder.get() < 0) return std::nullopt;
    auto stat = read_stat(folder.get());
    if (!stat || stat->zombie) return std::nullopt;
    return stat->start_stamp;
}

}  // namespace ostrel::framework::linux_proc
