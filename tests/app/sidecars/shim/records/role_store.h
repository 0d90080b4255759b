#pragma once
// Stand-in for the role store's header while it is not in the tree: the sidecars need only the role values.
#include <cstdint>
namespace ostrel {
enum class Role : std::uint8_t { Server = 0, Client = 1 };
}  // namespace ostrel
