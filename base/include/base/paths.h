#pragma once
// Where the application keeps its files. The data folder keeps the macOS layout ("Library/Application
// Support/KeelTwo" under the home folder) on every platform: it is the documented place users and support look in.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace ostrel {

// HOME when it is set and not empty, else the home folder of the current user's entry in the user database when
// that is not empty, else none.
std::optional<std::filesystem::path> home_dir();

// The error of app_support_dir when no home folder can be found: "cannot locate Application Support dir".
ChainedError app_support_dir_missing();

// "Library/Application Support" under the home folder, or app_support_dir_missing().
Result<std::filesystem::path> app_support_dir();

// The application's data folder: "KeelTwo" in Application Support, or "/tmp/KeelTwo" when no home folder can be
// found. Creates nothing.
std::filesystem::path app_data_dir();

// Creates the folder and any missing parents, each with `mode` before the umask. An existing folder is no failure;
// the error text is the system's message.
Result<void> create_dir_all(const std::filesystem::path& path, mode_t mode = 0777);

}  // namespace ostrel
