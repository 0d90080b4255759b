/*
 * Replaces a file so that readers see either its old contents or the whole new ones. The bytes go
 * to a mode-0600 temporary file in the same folder, which is synced, closed and renamed over the
 * target. write_all loops over short writes. Any failing step removes the temporary file and names
 * the target in the error.
 */
#include "private_file.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::hub {
namespace {

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked; the loop skips past what was written and retries
        // after EINTR.
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(ChainedError::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Result<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    // Keeping the temporary file in the target's folder keeps rename within one file system;
    // "/data/admin.txt" gets "/data/.admin.txt.XXXXXX", whose X's mkstemp replaces.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());  // created 0600
    if (fd < 0) {
        return fail(ChainedError::from_errno(errno).context(fmt::format("creating a temporary file beside {}",
                                                                        path.string())));
    }
    auto written = write_all(fd, bytes);
    // written holds the first failure, and each later step runs only while it is still a success.
    if (written && ::fchmod(fd, 0600) != 0) written = fail(ChainedError::from_errno(errno));
    // Syncing before the rename puts the data on disk before the new name points at it.
    if (written && ::fsync(fd) != 0) written = fail(ChainedError::from_errno(errno));
    // close runs whatever happened before, so the descriptor is released on every path.
    if (::close(fd) != 0 && written) written = fail(ChainedError::from_errno(errno));
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(ChainedError::from_errno(errno));
    if (!written) {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(written.error()).context(fmt::format("writing {}", path.string())));
    }
    return {};
}

}  // namespace ostrel::hub
