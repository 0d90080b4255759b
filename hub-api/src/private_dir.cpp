#include "private_dir.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

namespace ostrel::hub {

Result<void> create_private_directory(const std::filesystem::path& dir) {
    std::error_code error;
    if (std::filesystem::is_directory(dir, error)) return {};
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), error);
        if (error) return failf("cannot create {}: {}", dir.parent_path().string(), error.message());
    }
    // mkdir takes the mode away from the umask; the chmod gives back what the umask took.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) return {};
        return failf("cannot create {}: {}", dir.string(), ChainedError::os_error_text(errno));
    }
    if (::chmod(dir.c_str(), 0700) != 0)
        return failf("cannot set the mode of {}: {}", dir.string(), ChainedError::os_error_text(errno));
    return {};
}

}  // namespace ostrel::hub
