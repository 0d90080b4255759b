#pragma once
// Replacing a file so that readers (and a restart after a crash) see either the old content or the new one,
// never a truncated mix: the bytes go to a temporary file in the same folder, reach the disk, and are renamed
// over the target.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel {

// Writes `bytes` as the whole content of `path`. An existing file keeps its permission bits; a new one gets `mode`
// before the umask. A symbolic link at `path` stays and its target is replaced. The folder must exist. Each error
// names the failed step, with the system's message as the innermost text of the chain.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// Writes `bytes` as the whole content of `path`, a file of the application's data folder. Whatever is at `path`
// (a symbolic link, a FIFO, a file of another account) is replaced by the new file, never written through. A
// regular file of this account keeps its permission bits; a new file gets `mode` before the umask.
Result<void> write_own_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// Writes `bytes` as the whole content of `path` with mode 0600 (owner only), whatever the umask or the mode of an
// earlier file, for secrets such as credentials and tokens. Unlike write_file_atomically, a symbolic link at `path`
// is replaced by the file and never followed, so a link planted there cannot send the secret elsewhere. The folder
// must exist.
Result<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// How a replacement's bytes are made durable before the rename: fsync unless replaced. Returns 0 or -1 with errno
// set, as fsync does. Tests put a failing flush in its place to see a failed flush reported and the old content
// kept, which no real disk produces on demand. Not to be swapped while writes run on other threads.
using FileFlush = int (*)(int fd);
// Installs `flush` (nullptr: fsync again) and answers the one it replaces.
FileFlush replace_file_flush(FileFlush flush);

// The whole content of a file, or the system's message for why it cannot be read. A FIFO is not waited on. For a
// file of the data folder, read_own_file (base/own_file.h) adds the checks of type, owner and size.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace ostrel
