#pragma once
// An in-memory table of who listens on which port, for tests of what the application does with the answers: a
// port can be held by the service under test (whichever process the application asks about) or by a stranger
// whose owner the test names. A port nobody was put on is free.

#include <cstdint>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "framework/port_owners.h"

namespace ostrel::framework::headless {

class MemoryPortOwners final : public PortOwners {
public:
    Result<std::vector<PortListener>> loopback_listeners(std::uint16_t port) const override;
    Result<PortHolding> check_holder(std::uint16_t port, const ProcessRef& process) const override;
    [[nodiscard]] std::optional<std::uint64_t> start_stamp(pid_t pid) const override;

    // ---- test side (any thread) -------------------------------------------------------------------------------
    // The port is held by the process the application checks: the service it started listens there.
    void hold_by_checked_process(std::uint16_t port);
    // The port is held by someone else.
    void hold_by(std::uint16_t port, ListenerOwner owner);
    // The port is held by the process the application checks for `checks` more checks, then by `owner`: the
    // service ended and someone else took its port.
    void hand_over_after(std::uint16_t port, int checks, ListenerOwner owner);
    void release(std::uint16_t port);
    // The ports asked about, in order.
    [[nodiscard]] std::vector<std::uint16_t> checked_ports() const;

private:
    struct CheckedProcess {
        int checks_left = -1;  // -1: for good
        ListenerOwner next;
    };
    mutable std::mutex mutex_;
    mutable std::map<std::uint16_t, std::variant<CheckedProcess, ListenerOwner>> holders_;
    mutable std::vector<std::uint16_t> checked_;
};

}  // namespace ostrel::framework::headless
