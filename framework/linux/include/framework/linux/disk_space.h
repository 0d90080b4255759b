#pragma once
// What an update may take of the disk that holds the application. The feed's announced size is not signed and a
// signed package can still unpack to far more than it weighs, so neither the download nor the unpacking may leave
// the disk with less than a margin free: a full disk would take the hub's database, the logs and the running
// services down with it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace ostrel::framework::linux_update {

// Space an update always leaves free on the file system it writes to.
inline constexpr std::uint64_t kFreeSpaceMargin = std::uint64_t{256} << 20;

// A package may unpack to at most this many times its own size (but always to kUnpackedFloor)...
inline constexpr std::uint64_t kUnpackedSizeRatio = 32;
inline constexpr std::uint64_t kUnpackedFloor = std::uint64_t{64} << 20;
// ...where every entry counts a file-system block on top of its bytes, so that a flood of empty entries counts too.
inline constexpr std::uint64_t kUnpackedEntryCost = 4096;

// Bytes an unprivileged process may still write on the file system holding `path` (or the open file `fd`).
Result<std::uint64_t> free_bytes(const std::filesystem::path& path);
Result<std::uint64_t> free_bytes(int fd);

// "256 MiB": a byte count as people read it, for messages.
std::string size_text(std::uint64_t bytes);

}  // namespace ostrel::framework::linux_update
