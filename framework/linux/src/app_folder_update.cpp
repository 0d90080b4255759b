#include "framework/linux/app_folder_update.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace ostrel::framework::linux_update {
namespace fs = std::filesystem;
namespace {

// The parent folder, locked for the lifetime of the object (flock: released when the process dies).
class FolderLock {
public:
    FolderLock(const fs::path& folder, bool wait) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        int result = 0;
        do {
            result = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
        } while (result != 0 && errno == EINTR);
        locked_ = result == 0;
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    [[nodiscard]] bool locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

void remove_quietly(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

int exchange_paths(const fs::path& first, const fs::path& second) {
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE));
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail(
            ChainedError::from_errno(errno).context(fmt::format("renaming {} to {}", from.string(), to.string())));
    }
    return {};
}

// Puts staging in the installed folder's place and the installed version at `previous`.
Result<void> swap_in(const AppFolderPaths& paths) {
    if (exchange_paths(paths.staging, paths.installed) == 0) {
        // The new version is in place; the old one now sits at the staging path. Moving it on is tidiness only:
        // the next start removes it under either name.
        (void)::rename(paths.staging.c_str(), paths.previous.c_str());
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return fail(ChainedError::from_errno(errno).context("swapping in the new version"));
    }
    // A file system without atomic exchange: two renames, undone if the second fails.
    TRY(rename_path(paths.installed, paths.previous));
    if (auto moved = rename_path(paths.staging, paths.installed); !moved) {
        if (auto back = rename_path(paths.previous, paths.installed); !back) {
            return fail(
                std::move(back.error())
                    .context(fmt::format("{}; restoring the installed version failed too", moved.error().full_text())));
        }
        return moved;
    }
    return {};
}

Result<void> check_writable(const fs::path& folder) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return fail(ChainedError::from_errno(errno).context(
            fmt::format("the folder {} cannot be written by this user", folder.string())));
    }
    return {};
}

}  // namespace

Result<AppFolderPaths> app_folder_paths(const fs::path& executable) {
    std::error_code error;
    const auto folder = fs::canonical(executable.parent_path(), error);
    if (error) return failf("finding the application folder of {}: {}", executable.string(), error.message());
    if (!folder.has_parent_path() || folder == folder.root_path()) {
        return failf("the application folder {} has no parent to stage an update in", folder.string());
    }
    const auto parent = folder.parent_path();
    const auto name = folder.filename().string();
    return AppFolderPaths{.installed = folder,
                          .download = parent / fmt::format(".{}.update-package", name),
                          .staging = parent / fmt::format(".{}.update-staging", name),
                          .previous = parent / fmt::format(".{}.update-previous", name),
                          .executable_name = executable.filename()};
}

Result<void> install_app_folder(const AppFolderPaths& paths,
                                const std::function<Result<void>(const fs::path& download)>& download_and_verify,
                                const std::function<Result<void>(const fs::path& staging)>& extract) {
    TRY(check_writable(paths.installed));
    TRY(check_writable(paths.installed.parent_path()));
    FolderLock lock(paths.installed.parent_path(), true);
    if (!lock.locked()) return fail(ChainedError::from_errno(errno).context("locking the application's folder"));

    // Whatever an earlier, interrupted install left goes first, so each install starts clean.
    remove_quietly(paths.download);
    remove_quietly(paths.staging);
    remove_quietly(paths.previous);

    auto result = [&]() -> Result<void> {
        TRY(download_and_verify(paths.download));
        if (::mkdir(paths.staging.c_str(), 0755) != 0) {
            return fail(ChainedError::from_errno(errno).context("creating the staging folder"));
        }
        TRY(extract(paths.staging));
        const auto executable = paths.staging / paths.executable_name;
        struct stat status {};
        if (::lstat(executable.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0) {
            return failf("the package holds no executable \"{}\"", paths.executable_name.string());
        }
        return swap_in(paths);
    }();
    remove_quietly(paths.download);
    if (!result) remove_quietly(paths.staging);
    return result;
}

void clean_up_app_folder(const AppFolderPaths& paths) {
    FolderLock lock(paths.installed.parent_path(), false);
    if (!lock.locked()) return;
    remove_quietly(paths.download);
    remove_quietly(paths.staging);
    remove_quietly(paths.previous);
}

}  // namespace ostrel::framework::linux_update
