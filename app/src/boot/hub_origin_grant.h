#pragma once
// The hub-origin grant: the hub's web UI, loaded from the hub's own origin into the main windows, may call the
// seven web-UI commands it needs (updates, the version, monitors and desktop windows) and nothing else. The
// grant is a capability added to the framework's permission authority at run time, built afresh at every boot
// from the hub URL in use; it lives in memory only.

#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/app.h"
#include "framework/permissions.h"

namespace ostrel {

inline constexpr std::string_view kHubOriginCapability = "hub-origin-updater";

// "scheme://host:port/*", or "scheme://host/*" when the URL names no port or its scheme's default port. The host
// is written as the URL parser serialises it; user, password, path, query and fragment play no part. Fails with
// "hub url \"…\" is not a valid URL: …" or "hub url \"…\" has no host".
Result<std::string> hub_origin_pattern(std::string_view hub_url);

// The capability for `pattern`: the seven permissions of the "keelbay" plugin, for "main-*" windows only, and
// not for the application's own pages.
framework::Capability hub_origin_capability(std::string pattern);

// Builds the pattern and adds the capability. On failure nothing is granted and the error says why; the boot
// logs it and goes on. Logs the granted pattern on success.
Result<void> grant_updater_to_hub_origin(const framework::AppHandle& app, std::string_view hub_url);

}  // namespace ostrel
