#pragma once
// Replacing the installed application folder with a new version, and cleaning up after it.
//
// Everything lives beside the installed folder F, in its parent folder: the download ".F.update-package", the
// staging folder ".F.update-staging-XXXXXXXX" (a fresh name each time, so that a leftover that cannot be removed
// never blocks an install) and, after the swap, the replaced version ".F.update-previous". The swap is
// one atomic exchange of the staging and installed folders, so at every moment F holds one whole version: a crash
// (even SIGKILL) before the exchange leaves the old version, after it the new one, and the next start removes
// whatever was left beside it. Installs lock the parent folder, so two never interleave.

#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.h"

namespace ostrel::framework::linux_update {

struct AppFolderPaths {
    std::filesystem::path installed;  // the application folder: the executable's folder
    std::filesystem::path download;
    std::filesystem::path staging;  // the staging folders' names begin with this
    std::filesystem::path previous;
    std::filesystem::path executable_name;
};

// The paths for the running executable (its folder resolved to a path without symbolic links).
Result<AppFolderPaths> app_folder_paths(const std::filesystem::path& executable);

// The steps of one install, given the work that fills the download and checks it (download_and_verify) and the
// work that unpacks it into an empty staging folder (extract). Fails before anything changes when the installed
// folder or its parent is not writable. On any failure the installed folder is left as it was.
Result<void> install_app_folder(
    const AppFolderPaths& paths,
    const std::function<Result<void>(const std::filesystem::path& download)>& download_and_verify,
    const std::function<Result<void>(const std::filesystem::path& staging)>& extract);

// Removes the replaced version, a half-done download and staging folders, those of this user only; a removal that
// fails is logged. Skipped while another process installs.
void clean_up_app_folder(const AppFolderPaths& paths);

// Removes a file or a whole tree, also one holding folders that their owner may not write. Never follows a link.
Result<void> remove_tree(const std::filesystem::path& path);

// The swap on a file system without atomic exchange: the installed folder moves to `previous`, then `staging`
// takes its place; if that fails, the installed folder is moved back.
Result<void> swap_in_by_renames(const AppFolderPaths& paths, const std::filesystem::path& staging);

}  // namespace ostrel::framework::linux_update
