#pragma once
// Who listens on a port, as Linux shows it: the listening sockets of /proc/net/tcp and /proc/net/tcp6 (their
// inode and the account that made them), and the processes whose /proc/PID/fd links name that inode. What is read
// is this process's network namespace. Another account's descriptors are not readable to an unprivileged
// process: such a listener is then named by its account only.

#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/port_owners.h"

namespace ostrel::framework::linux_proc {

// One LISTEN line of /proc/net/tcp or tcp6.
struct ListeningLine {
    std::string address;  // the standard text form
    std::uint16_t port = 0;
    uid_t uid = 0;
    std::uint64_t inode = 0;
    bool accepts_ipv4_loopback = false;  // 0.0.0.0, 127.0.0.1, ::, ::ffff:0.0.0.0 or ::ffff:127.0.0.1
    friend bool operator==(const ListeningLine&, const ListeningLine&) = default;
};

// The LISTEN lines of a /proc/net/tcp (ipv6 false) or tcp6 (true) text; lines that do not read are skipped.
std::vector<ListeningLine> parse_listening_lines(std::string_view text, bool ipv6);

class ProcPortOwners final : public PortOwners {
public:
    Result<std::vector<PortListener>> loopback_listeners(std::uint16_t port) const override;
    Result<PortHolding> check_holder(std::uint16_t port, const ProcessRef& process) const override;
    [[nodiscard]] std::optional<std::uint64_t> start_stamp(pid_t pid) const override;
};

}  // namespace ostrel::framework::linux_proc
