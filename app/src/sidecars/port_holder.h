#pragma once
// Who holds a TCP port on this machine, for a message that names the owner of a port a service could not take.

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::sidecars {

// "account NAME (uid N)", with ", process PID (PROGRAM)" when that process's descriptors are readable to this
// account; none when nothing listens on the port (on any address) in this network namespace.
std::optional<std::string> describe_port_holder(std::uint16_t port);

}  // namespace ostrel::sidecars
