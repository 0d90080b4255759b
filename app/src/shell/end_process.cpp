#include "shell/end_process.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace ostrel {

void end_process_now(std::string_view message, std::string_view detail) {
    // The process ends either way; a standard error that cannot be written leaves nothing else to try.
    (void)std::fputs(fmt::format("{}: {}\n", message, detail).c_str(), stderr);
    (void)std::fflush(stderr);
    std::abort();
}

}  // namespace ostrel
