#pragma once
// Which process owns the socket listening on a TCP port of this machine. A local port is anyone's to take: before
// the application trusts an answer from 127.0.0.1:PORT as its own service's, it proves that the listener there
// belongs to the process it started. Linux reads the sockets and their owners from /proc (framework/linux), the
// headless backend keeps an in-memory table of its own, and macOS would ask its own process information.
//
//   auto holding = TRY(app.port_owners().check_holder(8000, {.pid = child, .start_stamp = started}));
//   if (holding.state == PortHolding::State::HeldByAnother) return failf("{}", describe(holding.others[0]));
//
// Every call reads the system afresh and may come from any thread.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::framework {

// One process, told apart from a later process given the same id by its start stamp (on Linux the start time in
// clock ticks since boot, field 22 of /proc/PID/stat).
struct ProcessRef {
    pid_t pid = 0;
    std::uint64_t start_stamp = 0;
    friend bool operator==(const ProcessRef&, const ProcessRef&) = default;
};

// Who owns a listening socket, as far as this account may see: the account always, the process only when its
// descriptors are readable to us (our own account's processes, or everything for root).
struct ListenerOwner {
    std::optional<uid_t> uid;
    std::string user;  // the account's name; empty when it has none
    std::optional<pid_t> pid;
    std::string program;  // the process's executable; empty when unreadable
    friend bool operator==(const ListenerOwner&, const ListenerOwner&) = default;
};

// A socket listening on a port, and its owner.
struct PortListener {
    std::string address;       // the local address it listens on: "0.0.0.0", "127.0.0.1", "::", "::ffff:127.0.0.1"
    std::uint64_t socket = 0;  // the socket's identity (its inode on Linux)
    ListenerOwner owner;
    friend bool operator==(const PortListener&, const PortListener&) = default;
};

// The answer to "is what answers at 127.0.0.1:PORT the process X": nothing listens there yet, X holds every
// listener that a connection to 127.0.0.1:PORT could reach, or another process holds one of them.
struct PortHolding {
    enum class State { NothingListens, HeldByProcess, HeldByAnother };
    State state = State::NothingListens;
    std::vector<PortListener> others;  // HeldByAnother: the listeners that are not the process's
};

// "port 8000 is held by user nobody (uid 65534), pid 4242 (/usr/bin/python3)": the owner as far as it is known.
std::string describe_listener(std::uint16_t port, const PortListener& listener);

class PortOwners {
public:
    virtual ~PortOwners() = default;
    // The sockets listening on TCP `port` whose address takes connections to 127.0.0.1 (IPv4 loopback or any
    // address, and IPv6 any address or the IPv4-mapped loopback), with their owners. Empty when none listens.
    virtual Result<std::vector<PortListener>> loopback_listeners(std::uint16_t port) const = 0;
    // Whether `process` (still the process of that start stamp) holds every listener loopback_listeners finds.
    // A process that has ended, or whose id now names another process, holds nothing.
    virtual Result<PortHolding> check_holder(std::uint16_t port, const ProcessRef& process) const = 0;
    // The start stamp of a running process; none when it has ended or cannot be read.
    [[nodiscard]] virtual std::optional<std::uint64_t> start_stamp(pid_t pid) const = 0;
};

// The facility of an application built without one: every question fails, so that nothing is trusted unproven.
PortOwners& no_port_owners();

}  // namespace ostrel::framework
