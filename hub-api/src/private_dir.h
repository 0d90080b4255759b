#pragma once
// The data folder holds the first administrator's password: when the hub creates it, only its owner may enter.

#include <filesystem>

#include "base/error.h"

namespace ostrel::hub {

// Creates `dir` with mode 0700 (whatever the umask) and any missing parents as usual. A folder that already
// exists is left as it is.
Result<void> create_private_directory(const std::filesystem::path& dir);

}  // namespace ostrel::hub
