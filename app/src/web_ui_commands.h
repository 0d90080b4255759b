#pragma once
// The command handler of the "keelbay" plugin, reached by the main windows' pages as "plugin:keelbay|NAME".
// Which page may call what is decided by the permission data before a command gets here.

#include "framework/commands.h"

namespace ostrel {

inline constexpr std::string_view kKeelbayPlugin = "keelbay";

// Answers `app_version` with the configured version. Every other name is left unknown for now (false), which the
// framework rejects; the remaining web-UI commands arrive with the main windows and the update flow.
bool main_command_dispatcher(framework::Invoke& invoke);

}  // namespace ostrel
