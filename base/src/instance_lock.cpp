/*
 * Takes an exclusive, non-blocking flock on a lock file, so only one process per file gets a lock.
 * The returned InstanceLock owns the descriptor, and the lock lasts until that descriptor is
 * closed.
 */
#include "base/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ostrel {

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO planted under the name must not hang the open; the lock itself never blocks either.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(ChainedError::from_errno(errno).context(fmt::format("opening the lock file {}", path.native())));
    }
    // The descriptor is wrapped at once, so each early return below closes it.
    InstanceLock lock(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return fail(ChainedError::from_errno(errno).context(fmt::format("examining the lock file {}", path.native())));
    }
    // A file that is not regular, or belongs to another user, is refused instead of being locked.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return failf("the lock file {} is not a regular file of this account", path.native());
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // The lock is held elsewhere: an empty optional, not an error, lets the caller tell this
        // apart from a failure.
        if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
        return fail(ChainedError::from_errno(errno).context(fmt::format("locking {}", path.native())));
    }
    return std::optional<InstanceLock>(std::move(lock));
}

// The moved-from object keeps -1, so its destructor closes nothing.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace ostrel
