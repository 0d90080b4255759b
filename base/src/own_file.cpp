/*
 * Opens a file below a folder for reading without following any symbolic link on the way, and
 * accepts it only if it is a regular file owned by the effective user. Opening tries openat2 with
 * resolve restrictions first; when that system call cannot be used, it walks the path one folder
 * at a time with O_NOFOLLOW. The open descriptor and its fstat result travel together as an
 * OwnFile, which read_open_file reads up to a byte bound. read_own_secret_file also narrows a file
 * that other accounts could read to mode 0600 before reading it. A missing folder or file gives an
 * empty optional rather than an error.
 */
#include "base/own_file.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "base/log.h"

namespace ostrel {
namespace {

// O_NONBLOCK keeps a FIFO in the file's place from blocking the open until a writer appears; the
// type check after fstat then refuses it. O_NOCTTY stops a terminal device from becoming the
// controlling terminal.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
// Cleared once the kernel (or a sandbox's system-call filter) turns openat2 away; the walk below does the same.
std::atomic<bool> g_openat2_usable{true};

// -1 with errno, or -2 when openat2 is not there to use.
int open_without_links(int folder, const std::filesystem::path& relative) {
    // Once the flag is false, every later call goes straight to the walk until set_openat2 turns
    // it back on.
    if (!g_openat2_usable.load(std::memory_order_relaxed)) return -2;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kReadFlags);
    // RESOLVE_NO_SYMLINKS fails with ELOOP on a link in any component, the last one included;
    // RESOLVE_BENEATH refuses absolute paths and ".." that would leave the folder.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    while (true) {
        const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR || errno == EAGAIN) continue;
        // These three errors are taken to mean the call itself is unavailable (no such call,
        // refused by a filter, or an open_how size the kernel does not accept), not that this file
        // is refused.
        if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
            g_openat2_usable.store(false, std::memory_order_relaxed);
            return -2;
        }
        return -1;
    }
}
// Returns the previous setting.
bool set_openat2(bool use) {
    return g_openat2_usable.exchange(use, std::memory_order_relaxed);
}
#else
int open_without_links(int, const std::filesystem::path&) {
    return -2;
}
bool set_openat2(bool) {
    return false;
}
#endif

// The same rule by hand: each folder on the way is opened without following a link, then the file itself.
int walk_without_links(int folder, const std::filesystem::path& relative) {
    // Owns the descriptor of the folder reached so far; moving the next one in closes the previous
    // one, so at most one intermediate folder is held open.
    UniqueFd current(-1);
    int at = folder;
    const std::filesystem::path leaf = relative.filename();
    // For "a/b/c.txt" the loop visits "a" and "b" and the leaf is "c.txt"; empty and "." names are
    // skipped.
    for (const auto& name : relative.parent_path()) {
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // EXDEV is what openat2 with RESOLVE_BENEATH gives for a path that climbs out, so both
            // ways report the same error.
            errno = EXDEV;
            return -1;
        }
        // With O_PATH, O_NOFOLLOW opens a link itself rather than failing, so O_DIRECTORY is what
        // makes a link here fail, with ENOTDIR.
        UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            // A link on the way fails as "not a folder"; it is named as the link it is, as openat2 does.
            struct stat info {};
            if (errno == ENOTDIR && ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode)) {
                errno = ELOOP;
            }
            return -1;
        }
        current = std::move(next);
        at = current.get();
    }
    // O_NOFOLLOW in kReadFlags makes a link in the leaf's place fail with ELOOP.
    return ::openat(at, leaf.c_str(), kReadFlags);
}

std::string_view kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "of another kind";
}

ChainedError refusal_of_open(int error, int folder, const std::filesystem::path& relative) {
    if (error == ELOOP) {
        struct stat info {};
        // ELOOP comes from both ways of opening; this tells a link at the leaf from one on the way
        // there.
        const bool leaf_is_link =
            ::fstatat(folder, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
        return ChainedError(leaf_is_link ? "it is a symbolic link" : "a folder on its way is a symbolic link");
    }
    if (error == ENOTDIR) return ChainedError("a folder on its way is not a folder of its own");
    return ChainedError::from_errno(error).context("it cannot be opened");
}

}  // namespace

bool use_openat2(bool use) {
    return set_openat2(use);
}

Result<std::optional<OwnFile>> open_own_file(const std::filesystem::path& folder,
                                             const std::filesystem::path& relative) {
    // O_PATH needs no read permission on the folder. An empty folder means the current one, which
    // is what a bare file name passed to read_own_file gives. The folder itself is opened
    // following links; only names below it are checked.
    UniqueFd at(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        return fail(ChainedError::from_errno(errno).context("its folder cannot be opened"));
    }
    int fd = open_without_links(at.get(), relative);
    if (fd == -2) fd = walk_without_links(at.get(), relative);
    if (fd < 0) {
        // Saved before refusal_of_open calls fstatat, which may overwrite errno.
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        return fail(refusal_of_open(error, at.get(), relative));
    }
    OwnFile file{UniqueFd(fd), {}};
    if (::fstat(fd, &file.info) != 0) {
        return fail(ChainedError::from_errno(errno).context("it cannot be examined"));
    }
    if (!S_ISREG(file.info.st_mode)) return failf("it is not a regular file but {}", kind_of(file.info.st_mode));
    if (file.info.st_uid != ::geteuid()) return failf("it belongs to another account (uid {})", file.info.st_uid);
    return std::optional<OwnFile>(std::move(file));
}

Result<std::string> read_open_file(const OwnFile& file, std::size_t max_bytes) {
    // Refused before any allocation, so a huge file never costs memory.
    if (file.info.st_size < 0 || static_cast<std::uintmax_t>(file.info.st_size) > max_bytes) {
        return failf("it is larger than {} bytes", max_bytes);
    }
    // Sized by what fstat said, plus one byte to notice a file that grew since: never more than the bound.
    std::string text(static_cast<std::size_t>(file.info.st_size) + 1, '\0');
    std::size_t got = 0;
    while (true) {
        // Full buffer: over the bound means the file grew past it; otherwise grow by doubling,
        // capped at one byte over the bound. Example: st_size 10, max 100 gives 11 bytes; a file
        // that grew fills them, so 22, 44, 88, then 101; filling 101 fails.
        if (got == text.size()) {
            if (text.size() > max_bytes) return failf("it is larger than {} bytes", max_bytes);
            text.resize(std::min(max_bytes + 1, text.size() * 2));
        }
        const ssize_t count = ::read(file.fd.get(), text.data() + got, text.size() - got);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(ChainedError::from_errno(errno).context("it cannot be read"));
        // End of file; an unchanged file of 10 bytes stops here with got 10 and the spare byte
        // trimmed.
        if (count == 0) break;
        got += static_cast<std::size_t>(count);
    }
    text.resize(got);
    return text;
}

Result<std::optional<std::string>> read_own_file(const std::filesystem::path& folder,
                                                 const std::filesystem::path& relative, std::size_t max_bytes) {
    auto file = TRY(open_own_file(folder, relative));
    if (!file) return std::nullopt;
    return std::optional<std::string>(TRY(read_open_file(*file, max_bytes)));
}

Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path, std::size_t max_bytes) {
    return read_own_file(path.parent_path(), path.filename(), max_bytes);
}

Result<std::optional<std::string>> read_own_secret_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto file = TRY(open_own_file(path.parent_path(), path.filename()));
    if (!file) return std::nullopt;
    // 0644 & 0077 is 044, so a file with mode 0644 is narrowed to 0600.
    if (const mode_t mode = file->info.st_mode & 07777; (mode & 0077) != 0) {
        // fchmod works on the open descriptor, so the file narrowed is the one that is read,
        // whatever its name points to by then.
        if (::fchmod(file->fd.get(), 0600) != 0) {
            return fail(ChainedError::from_errno(errno).context(
                fmt::format("it could be read by other accounts (mode {:04o}) and cannot be narrowed", mode)));
        }
        log::get("keel_bay_v2")
            ->info("{} could be read by other accounts (mode {:04o}); it is now readable by its owner only",
                   path.native(), mode);
    }
    return std::optional<std::string>(TRY(read_open_file(*file, max_bytes)));
}

}  // namespace ostrel
