#pragma once
// The command handler of the "keelbay" plugin, reached by pages as "plugin:keelbay|NAME". Which page may call
// what is decided by the permission data before a command gets here; this only runs the command.
//
// Names are compared exactly (case matters). The update commands run as tasks on the shared runtime; every
// other command runs to completion on the thread that delivers the invoke, the event loop's main thread.
// Rejections carry the plain text of the error.

#include <string_view>

#include "base/error.h"
#include "framework/commands.h"

namespace ostrel {

inline constexpr std::string_view kKeelbayPlugin = "keelbay";

// Runs one of the eleven commands; false for any other name, which the framework rejects as unknown.
bool main_command_dispatcher(framework::Invoke& invoke);

// `cmd_sidecar_health`: the health entries of the installed services, in start order, as "sidecar://health"
// carries them. No slot, a poisoned slot or no manager yet: an empty array; a record whose lock is poisoned is
// left out.
Result<framework::Answer> cmd_sidecar_health(const framework::Invoke& invoke);

}  // namespace ostrel
