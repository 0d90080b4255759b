/*
 * Reads a data-folder file only after checking that it is a regular file, was not reached through
 * a symbolic link, is owned by the effective user and fits within a byte limit. A missing file is
 * not an error and yields no content.
 */
#include "sidecars/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace ostrel::sidecars {

Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        if (error == ELOOP) return fail("it is a symbolic link");
        return fail(ChainedError::from_errno(error).context("it cannot be opened"));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(ChainedError::from_errno(errno).context("it cannot be examined"));
    if (!S_ISREG(info.st_mode)) return fail("it is not a regular file");
    if (info.st_uid != ::geteuid()) return failf("it belongs to another account (uid {})", info.st_uid);
    if (static_cast<std::size_t>(info.st_size) > max_bytes) return failf("it is larger than {} bytes", max_bytes);
    // One byte beyond the limit is requested, so a file that grew after fstat is caught. With a
    // 16384 limit, a read that fills 16385 bytes fails below instead of returning cut-off text.
    std::string text(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t count = ::read(fd.get(), text.data() + got, text.size() - got);
        // An interrupted read is retried rather than treated as an error.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(ChainedError::from_errno(errno).context("it cannot be read"));
        if (count == 0) break;
        got += static_cast<std::size_t>(count);
    }
    if (got > max_bytes) return failf("it is larger than {} bytes", max_bytes);
    text.resize(got);
    return text;
}

}  // namespace ostrel::sidecars
