#pragma once
// The role commands of the "keelbay" plugin. No capability grants them to any page; they are part of the command
// set all the same. A role written here takes effect at the next start: the running application keeps the role
// that boot used (AppState).

#include "base/error.h"
#include "framework/commands.h"

namespace ostrel {

// {"api_port","hub_api_url","role"} (sorted keys) from AppState, else role.json, else the default record.
// Cannot fail.
Result<framework::Answer> cmd_get_role(const framework::Invoke& invoke);

// Reads `role`, `hubApiUrl` and `apiPort` (an integer from 0 to 65535), in that order, and writes role.json.
// Answers null, or the plain text of the write's error ("unknown role: …", …).
Result<framework::Answer> cmd_set_role(const framework::Invoke& invoke);

// Deletes role.json when the file system reports it; answers null when there is nothing to delete.
// Errors: "cannot locate Application Support dir", "removing role.json".
Result<framework::Answer> cmd_reset_role(const framework::Invoke& invoke);

}  // namespace ostrel
