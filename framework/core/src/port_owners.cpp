/*
 * Renders a listener's owner as a sentence for messages, and provides one shared PortOwners whose
 * lookups always fail and which has no start stamp.
 */
#include "framework/port_owners.h"

#include <fmt/format.h>

namespace ostrel::framework {

// Names the account by user and uid, by uid alone when the user is empty, or as unknown. It then
// adds the pid and the program when they are known, for example "port 8080 is held by uid 33, pid
// 412 (server)".
std::string describe_listener(std::uint16_t port, const PortListener& listener) {
    std::string owner;
    const auto& who = listener.owner;
    if (who.uid) {
        owner =
            who.user.empty() ? fmt::format("uid {}", *who.uid) : fmt::format("user {} (uid {})", who.user, *who.uid);
    } else {
        owner = "an unknown account";
    }
    if (who.pid) {
        owner += fmt::format(", pid {}", *who.pid);
        if (!who.program.empty()) owner += fmt::format(" ({})", who.program);
    }
    return fmt::format("port {} is held by {}", port, owner);
}

namespace {

class NoPortOwners final : public PortOwners {
public:
    Result<std::vector<PortListener>> loopback_listeners(std::uint16_t) const override {
        return fail("this application cannot tell which process listens on a port");
    }
    Result<PortHolding> check_holder(std::uint16_t, const ProcessRef&) const override {
        return fail("this application cannot tell which process listens on a port");
    }
    [[nodiscard]] std::optional<std::uint64_t> start_stamp(pid_t) const override { return std::nullopt; }
};

}  // namespace

PortOwners& no_port_owners() {
    static NoPortOwners none;
    return none;
}

}  // namespace ostrel::framework
