/*
 * Chooses and prepares the folder for the Tailscale daemon's socket. tailscaled_socket_path picks
 * the data folder's socket when its path fits, else the hashed short folder; the trust check and
 * prepare_tailscaled_socket both go through it, so they judge the same path the daemon is given.
 * not_private is the one test behind accepting the runtime folder, trusting the short folder and
 * vetting it after creation.
 */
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
#include "base/stable_hash.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

fs::path in_data_folder(const fs::path& data_dir) {
    return data_dir / "tailscale" / "tailscaled.sock";
}

}  // namespace

std::optional<std::string> not_private(const fs::path& folder) {
    struct stat info {};
    // lstat rather than stat, so a link at that name is judged itself and fails the folder test
    // instead of being followed; a missing folder yields the system's errno text.
    if (::lstat(folder.c_str(), &info) != 0) return std::error_code(errno, std::generic_category()).message();
    if (!S_ISDIR(info.st_mode)) return std::string("it is not a folder");
    if (info.st_uid != ::geteuid()) return fmt::format("it belongs to another account (user id {})", info.st_uid);
    // 077 covers the group and other bits: 0700 passes, while 0750 or 0701 fail.
    if ((info.st_mode & 077) != 0)
        return fmt::format("it is open to other accounts (mode {:04o})", info.st_mode & 07777);
    return std::nullopt;
}

std::optional<fs::path> own_runtime_dir() {
    // The user's runtime folder is made by the system for this account alone; one that is not is passed over.
    if (auto runtime = env_value("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        fs::path folder(*runtime);
        if (folder.is_absolute() && !not_private(folder)) return folder;
    }
    return std::nullopt;
}

// The hash is written as 16 zero-padded hex digits, so the folder name always has the same length.
fs::path tailscaled_runtime_folder(const fs::path& data_dir) {
    // The same data folder finds the same socket at every start.
    return own_runtime_dir().value_or("/tmp") / fmt::format("keelbay-v2-{:016x}", stable_hash(data_dir.native()));
}

fs::path tailscaled_socket_path(const fs::path& data_dir) {
    auto socket = in_data_folder(data_dir);
    if (socket.native().size() <= kMaxSocketPathBytes) return socket;
    return tailscaled_runtime_folder(data_dir) / "tailscaled.sock";
}

bool tailscaled_socket_folder_is_ours(const fs::path& data_dir) {
    auto socket = tailscaled_socket_path(data_dir);
    // The data folder's own path is trusted without a check; a short folder not yet created fails
    // lstat, so this answers false until it has been prepared.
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
    // An existing entry is let through here only because the check below then vets it, which also
    // rejects a link or another account's folder already at that name.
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
