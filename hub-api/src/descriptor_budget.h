#pragma once
// How many connections the process's open-file limit can carry. Every connection takes a descriptor for its
// socket and, while it sends a file, one for the file; the listener, the event loops, the database pool and the
// log need some of their own. Caps above what the limit allows would turn a crowd of clients into failed
// accepts ("Too many open files") and failed file and database opens for everyone.

#include <cstddef>
#include <cstdint>

namespace ostrel::hub {

struct ConnectionCaps {
    std::size_t total = 0;
    std::size_t per_address = 0;
};

// Descriptors kept aside for everything but the connections.
inline constexpr std::size_t kReservedDescriptors = 128;

// The caps to use: `wanted`, lowered to what `open_files_allowed` (the soft limit) leaves after the reserve, at
// two descriptors per connection. At least one connection, whatever the limit.
ConnectionCaps connection_caps(std::uint64_t open_files_allowed, ConnectionCaps wanted);

// Raises the soft open-file limit to the hard limit and returns the soft limit in force afterwards.
std::uint64_t raise_open_file_limit();

}  // namespace ostrel::hub
