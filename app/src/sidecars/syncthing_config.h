#pragma once
// Syncthing's GUI and REST API listen on 127.0.0.1, where every account of the machine can reach them, and the
// REST API hands out the whole configuration, API key included, and can share the user's folders with any device.
// So before every start Syncthing's home must hold a configuration whose GUI asks for a user and password. The
// password is kept for the user in the data folder (0600), as the database password is; hub-api does not need it,
// since it calls the REST API with the API key from config.xml.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace ostrel::sidecars {

inline constexpr std::string_view kSyncthingGuiUser = "keelbay_v2";

std::filesystem::path syncthing_home(const std::filesystem::path& data_dir);
std::filesystem::path syncthing_password_path(const std::filesystem::path& data_dir);

// Whether the `<gui>` element of a config.xml text names both a user and a password: Syncthing asks for neither
// unless it has both.
bool syncthing_gui_has_password(std::string_view config_xml);

// Makes Syncthing's home (0700) and, when it holds no config.xml yet or one whose GUI has no password, writes a new
// random password to its file and has `syncthing generate` set it (read from that file on standard input, never
// from a command line) with the GUI user; a first configuration gets no default folder. A configuration that was
// there without a password is logged as a warning. Fails when the GUI cannot be given a password. `generate` is
// ended at once, and the preparation fails, when `stop` is set meanwhile (a stop of the services).
Result<void> prepare_syncthing_home(const std::filesystem::path& bin_dir, const std::filesystem::path& data_dir,
                                    std::chrono::milliseconds time_limit = std::chrono::seconds(60),
                                    const std::atomic<bool>* stop = nullptr);

}  // namespace ostrel::sidecars
