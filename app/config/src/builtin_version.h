#pragma once
// Parsing of the version text compiled into the configuration.

#include <string_view>

#include "base/semver.h"

namespace ostrel {

// The build has already checked the text, so a failure here means a broken build: it ends the program with a
// message on standard error rather than running with a made-up version.
SemVer parse_builtin_version(std::string_view text);

}  // namespace ostrel
