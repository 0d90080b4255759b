#pragma once
// The server's settings, read once at start from the KEELBAY_V2_* environment variables.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/env_setting.h"
#include "base/error.h"

namespace ostrel::hub {

struct HubSettings {
    std::string bind_address = "0.0.0.0";  // clients on the local network reach the hub directly
    std::uint16_t port = 8000;
    std::string database_url = "postgresql://keelbay_v2@127.0.0.1:54329/keelbay_v2";
    bool auto_migrate = false;
    bool auto_bootstrap = false;
    std::string secret;        // reserved for signing sessions; never logged
    std::string pairing_code;  // empty: node pairing is disabled
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> static_dir;
    std::string syncthing_url;
    std::string syncthing_home;
    // How long a node registration's body may take after its head; none: the server's own default.
    std::optional<std::chrono::seconds> pairing_body_timeout;
};

// Values are trimmed and a blank value counts as unset. A port or flag that cannot be read is an error, so that
// a typo stops the server at once instead of leaving it on an unexpected address.
// A database URL that libpq cannot read is refused without repeating it or libpq's reason, which quotes the
// broken part and may quote the password with it.
Result<HubSettings> load_settings(const EnvLookup& env);

// Pairing codes shorter than this can be guessed, even at the rate the hub allows.
inline constexpr std::size_t kMinSafePairingCodeLength = 16;

// The warning to log at start when the pairing code is set by hand and short; nullopt otherwise.
std::optional<std::string> pairing_code_warning(const HubSettings& settings);

}  // namespace ostrel::hub
