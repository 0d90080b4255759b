#pragma once
// Writing unpacked entries into the staging folder. The writer takes entry paths relative to the current folder of
// the thread that writes, so that libarchive itself refuses absolute paths, ".." and writing through a symbolic
// link: no entry can land outside the folder even if a check before it were wrong. The current folder is the
// writing thread's alone (in_folder), never the process's.

#include <archive.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.h"

namespace ostrel::framework::linux_update {

struct ArchiveWriterDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriterDeleter>;

// A disk writer that restores permission bits and times, no owners, and refuses absolute paths, ".." and paths
// through symbolic links.
ArchiveWriter make_staging_writer();

// Runs `work` on a thread of its own whose current folder is `folder` and whose locale reads and writes names as
// UTF-8 whatever the process's locale is; waits for it and answers its result.
Result<void> in_folder(const std::filesystem::path& folder, const std::function<Result<void>()>& work);

}  // namespace ostrel::framework::linux_update
