#pragma once
// Update packages: an archive of the application folder, unpacked into a fresh staging folder with every entry
// checked first. Only files, folders and symbolic links that stay inside the folder are written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::framework::linux_update {

struct ArchiveEntryInfo {
    enum class Kind { File, Folder, SymbolicLink, Other };
    std::string path;  // as the archive names it
    Kind kind = Kind::File;
    unsigned mode = 0;                       // permission bits, set-id bits included
    std::optional<std::string> link_target;  // for a symbolic link
    std::optional<std::string> hard_link;    // set when the entry is a hard link
};

// Refuses an absolute path, a ".." component, an empty path, a hard link, anything but a file, folder or
// symbolic link (devices, FIFOs, sockets), set-user-ID or set-group-ID bits, and a symbolic link whose target
// is absolute or leads outside the folder from where the link sits.
Result<void> check_archive_entry(const ArchiveEntryInfo& entry);

// Unpacks the archive (tar, compressed with gzip, xz or zstd, or not at all) into `staging`, which must be an empty
// folder whose path holds no symbolic link. Stops at the first entry refused, naming it. Nothing is ever written
// outside `staging`. Entry names are read as UTF-8 whatever the locale; group and other write bits are dropped;
// what the package unpacks to is bounded (disk_space.h); and once unpacked, every symbolic link is judged by
// where it leads in the staged tree (check_staged_links).
Result<void> extract_package(const std::filesystem::path& archive, const std::filesystem::path& staging);

// Refuses the tree if any symbolic link in it resolves, link after link as the system would follow them, to a
// place outside `root` (or loops). The check of single entries cannot see this: "a -> .." and "b -> a/.." are each
// harmless on their own.
Result<void> check_staged_links(const std::filesystem::path& root);

}  // namespace ostrel::framework::linux_update
