/*
 * Answers port-ownership questions from a table that callers set rather than from the system. Each
 * held port maps either to a ListenerOwner or to a CheckedProcess that reports the asking process
 * as holder for a number of checks, then hands the port to its next owner. Both lookups record the
 * port in checked_, which checked_ports returns.
 */
#include "framework/headless/memory_port_owners.h"

namespace ostrel::framework::headless {

namespace {

// Listener socket numbers are this base plus the port, e.g. port 8080 gives 108080, so each port
// gets its own number.
constexpr std::uint64_t kSocketBase = 100000;

}  // namespace

Result<std::vector<PortListener>> MemoryPortOwners::loopback_listeners(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    checked_.push_back(port);
    auto found = holders_.find(port);
    if (found == holders_.end()) return std::vector<PortListener>{};
    PortListener listener{.address = "127.0.0.1", .socket = kSocketBase + port, .owner = {}};
    // A port held as CheckedProcess gives a listener with an empty owner.
    if (const auto* owner = std::get_if<ListenerOwner>(&found->second)) listener.owner = *owner;
    return std::vector<PortListener>{listener};
}

Result<PortHolding> MemoryPortOwners::check_holder(std::uint16_t port, const ProcessRef& process) const {
    std::lock_guard lock(mutex_);
    checked_.push_back(port);
    auto found = holders_.find(port);
    if (found == holders_.end()) return PortHolding{};
    if (auto* checked = std::get_if<CheckedProcess>(&found->second)) {
        // With hand_over_after(p, 2, o), two checks with pid > 0 answer HeldByProcess, taking
        // checks_left from 2 to 1 to 0. The third check replaces the entry with o and falls
        // through to HeldByAnother naming o. A negative count is never decremented, so the port
        // stays held by the process.
        if (checked->checks_left == 0) {
            found->second = checked->next;
        } else if (process.pid > 0) {
            if (checked->checks_left > 0) --checked->checks_left;
            return PortHolding{.state = PortHolding::State::HeldByProcess, .others = {}};
        }
    }
    PortListener listener{.address = "127.0.0.1", .socket = kSocketBase + port, .owner = {}};
    if (const auto* owner = std::get_if<ListenerOwner>(&found->second)) listener.owner = *owner;
    return PortHolding{.state = PortHolding::State::HeldByAnother, .others = {listener}};
}

std::optional<std::uint64_t> MemoryPortOwners::start_stamp(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    // The stamp is the pid itself, so two references with the same positive pid always have the
    // same stamp.
    return static_cast<std::uint64_t>(pid);
}

void MemoryPortOwners::hold_by_checked_process(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    holders_.insert_or_assign(port, CheckedProcess{});
}

void MemoryPortOwners::hold_by(std::uint16_t port, ListenerOwner owner) {
    std::lock_guard lock(mutex_);
    holders_.insert_or_assign(port, std::move(owner));
}

void MemoryPortOwners::hand_over_after(std::uint16_t port, int checks, ListenerOwner owner) {
    std::lock_guard lock(mutex_);
    // Replaces whatever held the port before, as hold_by and hold_by_checked_process do.
    holders_.insert_or_assign(port, CheckedProcess{.checks_left = checks, .next = std::move(owner)});
}

void MemoryPortOwners::release(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    holders_.erase(port);
}

std::vector<std::uint16_t> MemoryPortOwners::checked_ports() const {
    std::lock_guard lock(mutex_);
    return checked_;
}

}  // namespace ostrel::framework::headless
