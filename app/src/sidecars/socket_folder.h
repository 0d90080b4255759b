#pragma once
// Where the Tailscale daemon listens. A Unix socket's path holds at most 107 bytes, and the data folder may lie
// deeper than that leaves room for: the socket then goes to a short folder of this account alone, the user's
// runtime folder ($XDG_RUNTIME_DIR) when it is ours and private, else /tmp, and is named after the data folder
// so that two data folders of one account never share it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace ostrel::sidecars {

// The longest path a Unix socket address holds (sun_path without its final NUL).
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// Why `folder` is not a private folder of this account (a real folder, not a link, its own, closed to others);
// none when it is.
std::optional<std::string> not_private(const std::filesystem::path& folder);

// The session's runtime folder ($XDG_RUNTIME_DIR) when it is an absolute path to a private folder of this account;
// none otherwise. Sockets that do not fit below the data folder go there, or else to /tmp.
std::optional<std::filesystem::path> own_runtime_dir();

// The daemon's socket: `tailscale/tailscaled.sock` in the data folder when its path fits, else
// `tailscaled.sock` in tailscaled_runtime_folder. Creates nothing.
std::filesystem::path tailscaled_socket_path(const std::filesystem::path& data_dir);

// The short folder for the socket when the data folder's path is too long for it: `keelbay-v2-<hash>` in the
// runtime folder (or /tmp).
std::filesystem::path tailscaled_runtime_folder(const std::filesystem::path& data_dir);

// Whether the socket's folder may be trusted without creating anything: the data folder's own, or a short folder
// that is a real folder of this account alone.
bool tailscaled_socket_folder_is_ours(const std::filesystem::path& data_dir);

// Makes sure the socket's folder is usable: the data folder's `tailscale` (created when missing), or the short
// folder, created 0700 when missing and used only when it is a real folder (no link) of this account that no
// other account can enter. Fails with a text naming the folder, or the socket path when even the short one is
// too long. Answers the socket path.
Result<std::filesystem::path> prepare_tailscaled_socket(const std::filesystem::path& data_dir);

}  // namespace ostrel::sidecars
