#pragma once
// The application's permission data (manifests and static capabilities), compiled in from permissions.json.

#include <string_view>

#include "base/error.h"
#include "framework/permissions.h"

namespace ostrel {

// The text of permissions.json as compiled in.
std::string_view app_permission_json();

// The permission data read from it.
Result<framework::PermissionData> app_permission_data();

}  // namespace ostrel
