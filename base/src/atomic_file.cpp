#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "base/unique_fd.h"

namespace ostrel {
namespace {

std::atomic<FileFlush> g_flush{&::fsync};

ChainedError system_error(int error_number, std::string what) {
    return ChainedError::from_errno(error_number).context(std::move(what));
}

// Closes the descriptor and removes the temporary file unless the rename has handed it over. The file is named
// relative to its folder's descriptor, so that what it names cannot change under it.
class TemporaryFile {
public:
    TemporaryFile(int fd, int folder, std::string name, std::filesystem::path path)
        : fd_(fd), folder_(folder), name_(std::move(name)), path_(std::move(path)) {}
    TemporaryFile(TemporaryFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          folder_(other.folder_),
          name_(std::move(other.name_)),
          path_(std::move(other.path_)),
          owns_path_(std::exchange(other.owns_path_, false)) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (owns_path_) ::unlinkat(folder_, name_.c_str(), 0);
    }

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // close() reports delayed write errors on some file systems, so its result matters.
    Result<void> close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            return fail(system_error(errno, fmt::format("closing {}", path_.native())));
        }
        return {};
    }
    void commit() { owns_path_ = false; }

private:
    int fd_;
    int folder_;
    std::string name_;
    std::filesystem::path path_;
    bool owns_path_ = true;
};

// A name no other writer (thread or process) picks at the same moment; O_EXCL settles any remaining clash.
std::string temporary_name(const std::filesystem::path& target, unsigned attempt) {
    static std::atomic<std::uint64_t> counter{0};
    auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return fmt::format(".{}.{}.{}.{:x}.{}.tmp", target.filename().native(), ::getpid(),
                       counter.fetch_add(1, std::memory_order_relaxed), ticks, attempt);
}

// A new file of its own (O_EXCL, no link followed), so nothing that was there before is ever written through.
Result<TemporaryFile> create_temporary(int folder, const std::filesystem::path& target, mode_t mode) {
    constexpr unsigned kAttempts = 100;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
        std::string name = temporary_name(target, attempt);
        int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            auto path = target.parent_path() / name;
            return Result<TemporaryFile>(std::in_place, fd, folder, std::move(name), std::move(path));
        }
        if (errno != EEXIST) {
            return fail(system_error(errno, fmt::format("creating a temporary file beside {}", target.native())));
        }
    }
    return fail(system_error(EEXIST, fmt::format("creating a temporary file beside {}", target.native())));
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(system_error(errno, fmt::format("writing {}", path.native())));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return fail(system_error(errno, fmt::format("opening folder {}", folder.native())));
    }
    int status = ::fsync(fd);
    int error_number = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the rename itself has happened, so that is no failure.
    if (status != 0 && error_number != EINVAL && error_number != ENOTSUP) {
        return fail(system_error(error_number, fmt::format("syncing folder {}", folder.native())));
    }
    return {};
}

// Writing in place would write through a symbolic link, so the replacement goes to where the link points.
std::filesystem::path resolve_target(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) {
        return path;
    }
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved;
}

// The steps the writers share: a temporary file beside `target`, given `mode` by fchmod (which, unlike the
// creation mode, the umask does not narrow), filled, flushed, renamed over `target`'s own name (whatever is there,
// a link included, is replaced, never written through), and the rename made durable.
Result<void> replace_through_temporary(const std::filesystem::path& target, std::string_view bytes,
                                       mode_t creation_mode, std::optional<mode_t> mode) {
    std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.get() < 0) {
        return fail(system_error(errno, fmt::format("opening folder {}", folder.native())));
    }
    auto temporary = TRY(create_temporary(folder_fd.get(), folder / target.filename(), creation_mode));
    if (mode && ::fchmod(temporary.fd(), *mode) != 0) {
        return fail(system_error(errno, fmt::format("setting the mode of {}", temporary.path().native())));
    }
    TRY(write_all(temporary.fd(), bytes, temporary.path()));
    if (g_flush.load(std::memory_order_relaxed)(temporary.fd()) != 0) {
        return fail(system_error(errno, fmt::format("syncing {}", temporary.path().native())));
    }
    TRY(temporary.close());
    const std::string name = target.filename().native();
    if (::renameat(folder_fd.get(), temporary.name().c_str(), folder_fd.get(), name.c_str()) != 0) {
        return fail(system_error(errno, fmt::format("replacing {}", target.native())));
    }
    temporary.commit();
    TRY(sync_folder(folder));
    return {};
}

}  // namespace

FileFlush replace_file_flush(FileFlush flush) {
    return g_flush.exchange(flush != nullptr ? flush : &::fsync);
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::filesystem::path target = resolve_target(path);
    std::optional<mode_t> existing_mode;
    if (struct stat info{}; ::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        existing_mode = info.st_mode & 07777;
    }
    return replace_through_temporary(target, bytes, mode, existing_mode);
}

Result<void> write_own_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // The mode of a file this account wrote earlier is kept; a link, or anything else in its place, is not asked.
    std::optional<mode_t> existing_mode;
    if (struct stat info{}; ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        existing_mode = info.st_mode & 07777;
    }
    return replace_through_temporary(path, bytes, mode, existing_mode);
}

Result<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    // `path` itself is the target: rename replaces a link planted there instead of writing where it points.
    constexpr mode_t kOwnerOnly = 0600;
    return replace_through_temporary(path, bytes, kOwnerOnly, kOwnerOnly);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO in the file's place reads as empty instead of waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return fail(system_error(errno, fmt::format("opening {}", path.native())));
    }
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            int error_number = errno;
            ::close(fd);
            return fail(system_error(error_number, fmt::format("reading {}", path.native())));
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

}  // namespace ostrel
