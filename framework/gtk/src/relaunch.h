#pragma once
// Restart support: the executable path is captured at start, before anything (an installed update, for one) can
// replace the file behind /proc/self/exe, and the new process is started from it with the arguments the
// application core captured.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::framework::gtk {

struct LaunchCommand {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // argv[1..]
};

// The running process's executable, from /proc/self/exe.
Result<std::filesystem::path> current_executable();

// Starts `command` as a new process with this process's environment, detached from it. The caller exits
// afterwards; the new process does not wait for that.
Result<void> spawn_detached(const LaunchCommand& command);

}  // namespace ostrel::framework::gtk
