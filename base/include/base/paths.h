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

// Creates the data folder `dir` for this account alone (0700), its missing parents with 0755 before the umask. The
// folder holds secrets (passwords, a database URL); an existing folder is left as it is.
Result<void> create_data_dir(const std::filesystem::path& dir);

// The data folder, ready for use: created as create_data_dir does when missing. It must be this account's and
// changeable by no one else, as must the folders between it and the home folder ("Library", "Application
// Support": this account's or root's); one of ours that others may read is narrowed to 0700 with an info line.
// The fallback under /tmp lies where every account may create things, so it is used only when it is a real folder
// (no link) of this account that no other account can reach. Anything else is refused with an error that names
// the folder and says why.
Result<std::filesystem::path> prepare_app_data_dir();

// prepare_app_data_dir for a given folder, without the folders on the way; `shared_place`: the folder lies where
// other accounts may create files (the fallback), so no link is accepted and nothing is narrowed.
Result<void> prepare_data_dir(const std::filesystem::path& dir, bool shared_place);

}  // namespace ostrel
