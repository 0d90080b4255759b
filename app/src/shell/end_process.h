#pragma once
// The end of the process when the shell cannot go on (no tray, no boot thread, no window): said once on standard
// error, then abort, with no unwinding through a half-built application.

#include <string_view>

namespace ostrel {

// Ends the process at once without unwinding: "{message}: {detail}" on standard error, then abort.
[[noreturn]] void end_process_now(std::string_view message, std::string_view detail);

}  // namespace ostrel
