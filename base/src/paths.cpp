#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/env_setting.h"
#include "base/log.h"

namespace ostrel {
namespace {

std::optional<std::filesystem::path> user_database_home() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    while (true) {
        passwd entry{};
        passwd* found = nullptr;
        int status = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (status == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::filesystem::path(found->pw_dir);
    }
}

bool is_existing_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

constexpr mode_t kOwnerOnlyFolder = 0700;
// The folders the application makes on the way to the data folder: the user's to read, nobody else's to change.
constexpr mode_t kOrdinaryFolder = 0755;

// The folder itself, not what a link planted in its place points to. Judged by lstat, without opening it, so that
// a folder another account keeps closed is still recognised as theirs. What passes cannot be swapped afterwards:
// in a sticky folder such as /tmp only its owner can remove or rename it.
Result<void> check_own_private_folder(const std::filesystem::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        return fail(ChainedError::from_errno(errno).context(fmt::format("examining the data folder {}", dir.native())));
    }
    if (!S_ISDIR(info.st_mode)) {
        return failf("the data folder {} is not a folder of its own (a link or a file is in its place)", dir.native());
    }
    if (info.st_uid != ::geteuid()) {
        return failf("the data folder {} belongs to another account (user id {})", dir.native(), info.st_uid);
    }
    if ((info.st_mode & 0077) != 0) {
        return failf("the data folder {} is open to other accounts (mode {:04o}; it must be 0700)", dir.native(),
                     info.st_mode & 07777);
    }
    return {};
}

// The data folder in the home folder. It may be a link the user made to another disk, so the folder it leads to is
// judged. Another account's folder, or one that others may change, could hold anything they planted: refused.
// One of ours that others may only read is narrowed, since it holds secrets.
Result<void> check_own_data_folder(const std::filesystem::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        return fail(ChainedError::from_errno(errno).context(fmt::format("examining the data folder {}", dir.native())));
    }
    if (info.st_uid != ::geteuid()) {
        return failf("the data folder {} belongs to another account (user id {})", dir.native(), info.st_uid);
    }
    const mode_t mode = info.st_mode & 07777;
    if ((mode & 0022) != 0) {
        return failf("the data folder {} is open to other accounts (mode {:04o}; it must be 0700)", dir.native(), mode);
    }
    if ((mode & 0077) != 0) {
        if (::chmod(dir.c_str(), kOwnerOnlyFolder) != 0) {
            return fail(ChainedError::from_errno(errno).context(
                fmt::format("narrowing the data folder {} (mode {:04o}) to 0700", dir.native(), mode)));
        }
        log::get("keel_bay_v2")
            ->info("the data folder {} could be read by other accounts (mode {:04o}); it is now 0700", dir.native(),
                   mode);
    }
    return {};
}

// A folder between the home folder and the data folder: this account's or the system's (root), and changeable by
// no one else, or another account could swap what lies below it.
Result<void> check_folder_on_the_way(const std::filesystem::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        return fail(ChainedError::from_errno(errno).context(fmt::format("examining the folder {}", dir.native())));
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return failf("the folder {} on the way to the data folder belongs to another account (user id {})",
                     dir.native(), info.st_uid);
    }
    if ((info.st_mode & 0022) != 0) {
        return failf("the folder {} on the way to the data folder is open to other accounts (mode {:04o})",
                     dir.native(), info.st_mode & 07777);
    }
    return {};
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto home = env_value("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home);
    }
    return user_database_home();
}

ChainedError app_support_dir_missing() {
    return ChainedError("cannot locate Application Support dir");
}

Result<std::filesystem::path> app_support_dir() {
    auto home = home_dir();
    if (!home) {
        return fail(app_support_dir_missing());
    }
    return *home / "Library" / "Application Support";
}

std::filesystem::path app_data_dir() {
    auto support = app_support_dir();
    if (!support) {
        return std::filesystem::path("/tmp") / "KeelTwo";
    }
    return *support / "KeelTwo";
}

Result<void> create_data_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), kOwnerOnlyFolder) == 0) return {};
    if (errno == ENOENT) {
        TRY(create_dir_all(dir.parent_path(), kOrdinaryFolder));
    }
    return create_dir_all(dir, kOwnerOnlyFolder);
}

Result<void> prepare_data_dir(const std::filesystem::path& dir, bool shared_place) {
    TRY_CONTEXT(create_data_dir(dir), fmt::format("creating the data folder {}", dir.native()));
    if (shared_place) {
        TRY(check_own_private_folder(dir));
    } else {
        TRY(check_own_data_folder(dir));
    }
    return {};
}

Result<std::filesystem::path> prepare_app_data_dir() {
    auto support = app_support_dir();
    std::filesystem::path dir = app_data_dir();
    if (support) {
        // The folders the application itself makes below the home folder, checked before anything is made in
        // them; the home folder itself is the user's business.
        TRY_CONTEXT(create_dir_all(*support, kOrdinaryFolder),
                    fmt::format("creating the data folder {}", dir.native()));
        TRY(check_folder_on_the_way(support->parent_path()));
        TRY(check_folder_on_the_way(*support));
    }
    TRY(prepare_data_dir(dir, !support));
    return dir;
}

Result<void> create_dir_all(const std::filesystem::path& path, mode_t mode) {
    if (path.empty()) {
        return {};
    }
    // Try the folder itself first; only a missing parent sends us up the tree, so that e.g. a file in the way
    // reports the error of this very folder.
    if (::mkdir(path.c_str(), mode) == 0) {
        return {};
    }
    int error_number = errno;
    if (error_number == ENOENT) {
        std::filesystem::path parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            TRY(create_dir_all(parent, mode));
            if (::mkdir(path.c_str(), mode) == 0) {
                return {};
            }
            error_number = errno;
        }
    }
    // An existing folder, perhaps made by another process in the meantime, is what we wanted.
    if (is_existing_folder(path)) {
        return {};
    }
    return fail(ChainedError::from_errno(error_number));
}

}  // namespace ostrel
