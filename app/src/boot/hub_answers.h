#pragma once
// The hub's answers about itself, and their strict reading. Each answer is a JSON object or array:
//   - an object: known keys matched exactly, in any order, each at most once and holding its field's type (null
//     is a wrong type, not a missing key); unknown keys are skipped whatever they hold; a missing key keeps its
//     default;
//   - an array: at most one value per field, in field order; missing values at the end keep their defaults;
//   - anything else is refused, and so is anything but blanks after the value.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel {

// The hub's answer to GET /api/health. A missing key reads as false or empty.
struct HubHealth {
    bool ok = false;
    std::string service;
    std::string version;
    friend bool operator==(const HubHealth&, const HubHealth&) = default;
};

// The hub's answer to GET /api/version. A missing key reads as empty.
struct HubBuild {
    std::string commit;
    std::string branch;
    friend bool operator==(const HubBuild&, const HubBuild&) = default;
};

Result<HubHealth> read_hub_health(std::string_view body);
Result<HubBuild> read_hub_build(std::string_view body);

}  // namespace ostrel
