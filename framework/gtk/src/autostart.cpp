/*
 * Writes, removes and checks an XDG autostart entry. AutostartEntry derives the file's path from
 * the config home and its text from the name, the executable and the arguments, each passed
 * through quote_exec_argument. enable creates the autostart folder and overwrites the file,
 * disable deletes it, and is_enabled only checks that a regular file is there without reading it.
 */
#include "autostart.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/env_setting.h"

namespace ostrel::framework::gtk {
namespace {

std::filesystem::path config_home() {
    // XDG_CONFIG_HOME counts only when it is an absolute path; a relative or unset value falls
    // back to $HOME/.config, and to /.config when HOME is unset as well.
    if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
        return *xdg;
    }
    return std::filesystem::path(env_value("HOME").value_or("/")) / ".config";
}

// Values of desktop-entry keys may not hold raw line breaks; a name is one line.
std::string single_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return out;
}

}  // namespace

// Works in two passes: first `"`, backquote, `$` and `\` get a backslash and each % is doubled;
// then, only if a reserved character appeared or the argument is empty, the result is wrapped in
// quotes with its backslashes doubled again. Examples: 50% gives 50%%, a b gives "a b", a\b gives
// "a\\\\b", and an empty argument gives "".
std::string quote_exec_argument(std::string_view argument) {
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string escaped;
    bool needs_quotes = argument.empty();
    for (char c : argument) {
        if (kReserved.find(c) != std::string_view::npos) {
            needs_quotes = true;
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            escaped += '\\';
        }
        if (c == '%') {
            escaped += '%';
        }
        escaped += c;
    }
    if (!needs_quotes) {
        return escaped;
    }
    // Inside a quoted argument the desktop-entry string escaping applies on top: each backslash is doubled.
    std::string quoted = "\"";
    for (char c : escaped) {
        quoted += c;
        if (c == '\\') {
            quoted += '\\';
        }
    }
    return quoted + "\"";
}

AutostartEntry::AutostartEntry(std::string identifier, std::string name, std::filesystem::path executable,
                               std::vector<std::string> args)
    : identifier_(std::move(identifier)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

std::filesystem::path AutostartEntry::entry_path() const {
    return config_home() / "autostart" / (identifier_ + ".desktop");
}

std::string AutostartEntry::entry_text() const {
    std::string exec = quote_exec_argument(executable_.string());
    for (const auto& arg : args_) {
        exec += ' ';
        exec += quote_exec_argument(arg);
    }
    return fmt::format(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        single_line(name_), exec);
}

Result<void> AutostartEntry::enable() const {
    auto path = entry_path();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return failf("creating {}: {}", path.parent_path().string(), error.message());
    }
    // Truncates, so enabling again rewrites the entry with the current name, executable and
    // arguments.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << entry_text();
    out.close();
    // Checked after close, so a failure while flushing counts as well.
    if (!out) {
        return failf("writing {}", path.string());
    }
    return {};
}

Result<void> AutostartEntry::disable() const {
    std::error_code error;
    // Removing a file that is not there is no error, so disabling twice succeeds.
    std::filesystem::remove(entry_path(), error);
    if (error) {
        return failf("removing {}: {}", entry_path().string(), error.message());
    }
    return {};
}

bool AutostartEntry::is_enabled() const {
    std::error_code error;
    return std::filesystem::is_regular_file(entry_path(), error);
}

}  // namespace ostrel::framework::gtk
