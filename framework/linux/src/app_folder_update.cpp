#include "framework/linux/app_folder_update.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "base/log.h"

namespace ostrel::framework::linux_update {
namespace fs = std::filesystem;
namespace {

auto logger() {
    return log::get("framework::update");
}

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

// Removes what an earlier install left at `path`, if it is this user's: a name beside the application folder is
// only ours to delete when we own what it names. Failures are logged, not fatal: no leftover may stop an install.
void remove_leftover(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return;
    if (status.st_uid != ::geteuid()) {
        logger()->warn("leaving {} alone: it belongs to user {}, not to this one", path.string(), status.st_uid);
        return;
    }
    if (auto removed = remove_tree(path); !removed) logger()->warn("{}", removed.error().full_text());
}

// The leftovers of earlier installs beside the application folder: the download, the replaced version and every
// staging folder (each install stages under a fresh name).
void remove_leftovers(const AppFolderPaths& paths) {
    remove_leftover(paths.download);
    remove_leftover(paths.previous);
    const auto staging_prefix = paths.staging.filename().string();
    std::error_code error;
    std::vector<fs::path> staged;
    for (fs::directory_iterator item(paths.installed.parent_path(), error), end; !error && item != end;
         item.increment(error)) {
        if (item->path().filename().string().starts_with(staging_prefix)) staged.push_back(item->path());
    }
    for (const auto& path : staged) remove_leftover(path);
}

// A staging folder under a name no earlier install used: one that could not be removed never blocks this one.
Result<fs::path> make_staging_folder(const AppFolderPaths& paths) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto path = fs::path(fmt::format("{}-{:08x}", paths.staging.string(), random()));
        if (::mkdir(path.c_str(), 0755) == 0) return path;
        if (errno != EEXIST) return fail(ChainedError::from_errno(errno).context("creating the staging folder"));
    }
    return fail("creating the staging folder: every name tried exists");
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
Result<void> swap_in(const AppFolderPaths& paths, const fs::path& staging) {
    if (exchange_paths(staging, paths.installed) == 0) {
        // The new version is in place; the old one now sits at the staging path. Moving it on is tidiness only:
        // the next start removes it under either name.
        (void)::rename(staging.c_str(), paths.previous.c_str());
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return fail(ChainedError::from_errno(errno).context("swapping in the new version"));
    }
    return swap_in_by_renames(paths, staging);
}

Result<void> check_writable(const fs::path& folder) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return fail(ChainedError::from_errno(errno).context(
            fmt::format("the folder {} cannot be written by this user", folder.string())));
    }
    return {};
}

}  // namespace

Result<void> remove_tree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (!error) return {};
    // A folder its owner may not write keeps its entries (a package may hold one): open every folder left to its
    // owner, never following a link, and try once more.
    if (fs::is_directory(fs::symlink_status(path, error))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, error);
        for (fs::recursive_directory_iterator item(path, error), end; !error && item != end; item.increment(error)) {
            if (item->symlink_status(error).type() == fs::file_type::directory) {
                fs::permissions(item->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                                error);
            }
        }
    }
    fs::remove_all(path, error);
    if (error) return failf("removing {}: {}", path.string(), error.message());
    return {};
}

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

Result<void> swap_in_by_renames(const AppFolderPaths& paths, const fs::path& staging) {
    TRY(rename_path(paths.installed, paths.previous));
    if (auto moved = rename_path(staging, paths.installed); !moved) {
        if (auto back = rename_path(paths.previous, paths.installed); !back) {
            return fail(
                std::move(back.error())
                    .context(fmt::format("{}; restoring the installed version failed too", moved.error().full_text())));
        }
        return moved;
    }
    return {};
}

Result<void> install_app_folder(const AppFolderPaths& paths,
                                const std::function<Result<void>(const fs::path& download)>& download_and_verify,
                                const std::function<Result<void>(const fs::path& staging)>& extract) {
    TRY(check_writable(paths.installed));
    TRY(check_writable(paths.installed.parent_path()));
    FolderLock lock(paths.installed.parent_path(), true);
    if (!lock.locked()) return fail(ChainedError::from_errno(errno).context("locking the application's folder"));

    // Whatever an earlier, interrupted install left goes first, so each install starts clean.
    remove_leftovers(paths);

    std::optional<fs::path> staging;
    auto result = [&]() -> Result<void> {
        TRY(download_and_verify(paths.download));
        staging = TRY(make_staging_folder(paths));
        TRY(extract(*staging));
        const auto executable = *staging / paths.executable_name;
        struct stat status {};
        if (::lstat(executable.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0) {
            return failf("the package holds no executable \"{}\"", paths.executable_name.string());
        }
        return swap_in(paths, *staging);
    }();
    remove_leftover(paths.download);
    if (!result && staging) remove_leftover(*staging);
    return result;
}

void clean_up_app_folder(const AppFolderPaths& paths) {
    FolderLock lock(paths.installed.parent_path(), false);
    if (!lock.locked()) return;
    remove_leftovers(paths);
}

}  // namespace ostrel::framework::linux_update
