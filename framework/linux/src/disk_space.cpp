/*
 * Measures the bytes an unprivileged process may still write on the file system that holds a path
 * or an open descriptor, and turns statvfs failures into errors with context. Also formats byte
 * counts for messages, in MiB when the count is a whole number of them.
 */
#include "framework/linux/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include <fmt/format.h>

namespace ostrel::framework::linux_update {
namespace {

std::uint64_t available(const struct statvfs& status) {
    // Available blocks times the fragment size, multiplied in 64 bits.
    return static_cast<std::uint64_t>(status.f_bavail) * static_cast<std::uint64_t>(status.f_frsize);
}

}  // namespace

Result<std::uint64_t> free_bytes(const std::filesystem::path& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) {
        return fail(
            ChainedError::from_errno(errno).context(fmt::format("measuring the space free at {}", path.string())));
    }
    return available(status);
}

Result<std::uint64_t> free_bytes(int fd) {
    struct statvfs status {};
    if (::fstatvfs(fd, &status) != 0) return fail(ChainedError::from_errno(errno).context("measuring the space free"));
    return available(status);
}

std::string size_text(std::uint64_t bytes) {
    // A count with no remainder below 1 MiB is shown in MiB: 3145728 gives "3 MiB", and 0 gives "0
    // MiB".
    if (bytes % (std::uint64_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

}  // namespace ostrel::framework::linux_update
