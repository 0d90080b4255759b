#pragma once
// Reading a file of the application's data folder. Such files steer what the application does (its role, secrets,
// what gets signalled), and a restore, a sync tool, another account or an older build may have left anything in
// their place. Only what this account could have written counts: a regular file, reached from its folder without
// following a symbolic link, owned by this account, and no larger than the caller's bound (however much it grows
// meanwhile). A FIFO or a device is opened without waiting, so nothing planted can hang the reader, and no
// descriptor leaks into the children the application starts.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace ostrel {

// A file that passed the checks, open for reading, with what fstat said of it.
struct OwnFile {
    UniqueFd fd;
    struct stat info;
};

// Opens `relative` (one or more names) below `folder`. None when it, or a folder on its way, is missing. Anything
// else that is not such a file is an error that says what is in its place (the caller names the file).
Result<std::optional<OwnFile>> open_own_file(const std::filesystem::path& folder,
                                             const std::filesystem::path& relative);

// The content of an opened file, or an error when it holds more than `max_bytes`.
Result<std::string> read_open_file(const OwnFile& file, std::size_t max_bytes);

// The content of `relative` below `folder`; none when there is no file.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& folder,
                                                 const std::filesystem::path& relative, std::size_t max_bytes);

// The content of the file at `path`, checked from its folder; none when there is no file.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path, std::size_t max_bytes);

// As read_own_file, for a file that holds a secret: one that other accounts could read is narrowed to owner-only
// (0600) first, with an info line that names it.
Result<std::optional<std::string>> read_own_secret_file(const std::filesystem::path& path, std::size_t max_bytes);

// Whether openat2 is tried first (the default). Kernels before 5.6, and sandboxes that filter it, get the same rule
// by a walk of the folders on the way; tests turn openat2 off to try that walk here. Answers the previous setting.
// Not to be switched while files are opened on other threads.
bool use_openat2(bool use);

}  // namespace ostrel
