#pragma once
// The machine's host name, as the system reports it.

#include <string>

#include "base/error.h"

namespace ostrel {

// Fails when the system call fails or the name is empty or not valid UTF-8; callers pick their own fallback.
Result<std::string> host_name();

}  // namespace ostrel
