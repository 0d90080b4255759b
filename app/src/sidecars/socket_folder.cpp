#include "sidecars/socket_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/env_setting.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

// A stable name for a data folder (FNV-1a of its bytes): the same folder finds the same socket at every start.
std::string folder_tag(const fs::path& data_dir) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : data_dir.native()) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", hash);
}

fs::path in_data_folder(const fs::path& data_dir) {
    return data_dir / "tailscale" / "tailscaled.sock";
}

// Why `folder` is not a private folder of this account, judged without following a link; none when it is.
std::optional<std::string> not_private(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return std::error_code(errno, std::generic_category()).message();
    if (!S_ISDIR(info.st_mode)) return std::string("it is not a folder");
    if (info.st_uid != ::geteuid()) return fmt::format("it belongs to another account (user id {})", info.st_uid);
    if ((info.st_mode & 077) != 0)
        return fmt::format("it is open to other accounts (mode {:04o})", info.st_mode & 07777);
    return std::nullopt;
}

fs::path runtime_base() {
    // The user's runtime folder is made by the system for this account alone; one that is not is passed over.
    if (auto runtime = env_value("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        fs::path folder(*runtime);
        if (folder.is_absolute() && !not_private(folder)) return folder;
    }
    return "/tmp";
}

}  // namespace

fs::path tailscaled_runtime_folder(const fs::path& data_dir) {
    return runtime_base() / fmt::format("keelbay-v2-{}", folder_tag(data_dir));
}

fs::path tailscaled_socket_path(const fs::path& data_dir) {
    auto socket = in_data_folder(data_dir);
    if (socket.native().size() <= kMaxSocketPathBytes) return socket;
    return tailscaled_runtime_folder(data_dir) / "tailscaled.sock";
}

bool tailscaled_socket_folder_is_ours(const fs::path& data_dir) {
    auto socket = tailscaled_socket_path(data_dir);
    return socket == in_data_folder(data_dir) || !not_private(socket.parent_path());
}

Result<fs::path> prepare_tailscaled_socket(const fs::path& data_dir) {
    auto socket = tailscaled_socket_path(data_dir);
    std::error_code ignored;
    // The state file stays in the data folder, whichever folder the socket takes.
    fs::create_directories(data_dir / "tailscale", ignored);
    if (socket == in_data_folder(data_dir)) return socket;
    if (socket.native().size() > kMaxSocketPathBytes) {
        return failf("the Tailscale daemon's socket {} is longer than the {} bytes a Unix socket allows",
                     socket.native(), kMaxSocketPathBytes);
    }
    const auto folder = socket.parent_path();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(ChainedError::from_errno(errno).context(
            fmt::format("cannot create the folder {} for the Tailscale daemon's socket", folder.native())));
    }
    if (auto why = not_private(folder)) {
        return failf("the folder {} for the Tailscale daemon's socket is not used: {}", folder.native(), *why);
    }
    return socket;
}

}  // namespace ostrel::sidecars
