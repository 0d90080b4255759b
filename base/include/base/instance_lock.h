#pragma once
// The lock that makes a process the one running instance of a folder: an exclusive lock (flock) on a file in that
// folder, held while the object lives. The kernel drops it with the process's last descriptor of the file, so a
// crashed or killed instance never leaves it behind, and nothing needs to clean it up. The descriptor is closed on
// exec, so the children a process starts never hold the lock.

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace ostrel {

class InstanceLock {
public:
    // Takes the lock on `path` without waiting: the file is created 0600 when missing, and anything but a regular
    // file of this account (a link, a FIFO, another account's file) is refused. None: another holder has it.
    static Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ostrel
