#pragma once
// Reading a file that this application wrote into its data folder and acts on (the record of started services,
// PostgreSQL's postmaster.pid). Such a file decides what gets signalled, so only what this account could have
// written counts: a regular file, reached without following a symbolic link, owned by this account, and small.
// A FIFO is opened without waiting for a writer, so a planted one cannot hang the reader.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace ostrel::sidecars {

// The file's content; none when there is no file. Anything else that is not such a file is an error that says
// what it is instead.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace ostrel::sidecars
