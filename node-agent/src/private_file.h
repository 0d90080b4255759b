#pragma once
// Writes a file that only its owner may read (mode 0600), atomically: a temporary file in the same folder is
// written, flushed and renamed over the target, so a reader sees the old content or the new, never a part.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace ostrel::agent {

Result<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ostrel::agent
