#pragma once
// Start at login on a freedesktop session: an XDG autostart entry in $XDG_CONFIG_HOME/autostart (or
// ~/.config/autostart) that runs this executable when the user logs in.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::framework::gtk {

class AutostartEntry {
public:
    // `identifier` names the entry file; `name` is shown by session managers; `args` follow the executable.
    AutostartEntry(std::string identifier, std::string name, std::filesystem::path executable,
                   std::vector<std::string> args);

    Result<void> enable() const;
    Result<void> disable() const;
    [[nodiscard]] bool is_enabled() const;

    [[nodiscard]] std::filesystem::path entry_path() const;
    // The text of the entry file, with Exec quoted as the desktop-entry format requires.
    [[nodiscard]] std::string entry_text() const;

private:
    std::string identifier_;
    std::string name_;
    std::filesystem::path executable_;
    std::vector<std::string> args_;
};

// Quotes one Exec argument: reserved characters force double quotes, inside which `"`, `` ` ``, `$` and `\`
// are escaped, and a literal "%" is doubled (field codes are expanded by launchers).
std::string quote_exec_argument(std::string_view argument);

}  // namespace ostrel::framework::gtk
