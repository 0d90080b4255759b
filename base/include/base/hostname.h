#pragma once
// The machine's host name, as the system reports it.

#include <string>

#include "base/error.h"

namespace ostrel {

// Invalid UTF-8 in the name is replaced by U+FFFD. Fails when the system call fails or the name is empty; callers
// pick their own fallback.
Result<std::string> host_name();

}  // namespace ostrel
