/*
 * Makes sure Syncthing's home folder is closed to other accounts and that its config.xml has a GUI
 * user and password. prepare_syncthing_home narrows the folder's mode, then secure_gui reads the
 * configuration, stops when a password is already set, and otherwise writes a random password to a
 * private file, runs `syncthing generate` with it on standard input and reads the configuration
 * back to confirm. The password check is a plain text scan, not an XML parse.
 */
#include "sidecars/syncthing_config.h"

#include <optional>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/process.h"
#include "base/text.h"
#include "sidecars/launch.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

constexpr std::size_t kPasswordBytes = 24;

// The trimmed text between `<name>` and `</name>` inside `scope`, if the element is there.
std::optional<std::string_view> element_text(std::string_view scope, std::string_view name) {
    auto open = fmt::format("<{}>", name);
    auto start = scope.find(open);
    // Only the exact opening tag is matched, so `<password x="1">` is not found; the closing tag
    // is searched after it, and `<user> ops </user>` gives "ops".
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    auto end = scope.find(fmt::format("</{}>", name), start);
    if (end == std::string_view::npos) return std::nullopt;
    return trim_ascii(scope.substr(start, end - start));
}

// Writes the password to a file only this account may read, by a new file renamed over the name: an older file
// of a wider mode, or a link planted there, is replaced rather than written through.
Result<void> write_password_file(const fs::path& path, std::string_view password) {
    return with_context(write_private_file_atomically(path, password), fmt::format("cannot write {}", path.string()));
}

// Far above any real configuration, even with many devices and folders.
constexpr std::size_t kLargestConfig = std::size_t{16} << 20;

Result<std::optional<std::string>> read_config(const fs::path& path) {
    // At most kLargestConfig (16 MiB) is read; an empty optional is taken by secure_gui to mean no
    // configuration yet.
    return with_context(read_own_file(path, kLargestConfig), fmt::format("cannot read {}", path.string()));
}

Result<void> run_generate(const fs::path& bin_dir, const fs::path& home, const fs::path& password_file,
                          std::chrono::milliseconds time_limit, const std::atomic<bool>* stop) {
    // The `-` together with the password file as standard input keeps the password off the command
    // line.
    process::Command command{
        .program = bin_dir / "syncthing",
        .args = {"generate", "--home", home.native(), "--gui-user", std::string(kSyncthingGuiUser), "--gui-password",
                 "-", "--no-default-folder", "--skip-port-probing"},
        // Its own group, so that a stop ends whatever it started too.
        .new_process_group = true,
        .stdin_file = password_file,
        .stdout_mode = process::Stdio::Capture,
        .stderr_mode = process::Stdio::Capture,
    };
    auto output = TRY_CONTEXT(process::run(command, time_limit, stop), "cannot run syncthing generate");
    // Checked before the time-out, so an end caused by the stop flag is reported as the stop.
    if (output.cancelled) return fail("syncthing generate was ended: the services are being stopped");
    if (output.timed_out) {
        return failf("syncthing generate did not finish within {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
    }
    if (!output.status.success()) {
        auto stderr_text = process::lossy_utf8(output.stderr_text);
        // With an empty standard error the message is the status alone, without a trailing colon.
        auto said = trim_ascii(stderr_text);
        return failf("syncthing generate ended with {}{}{}", output.status.to_string(), said.empty() ? "" : ": ", said);
    }
    return {};
}

Result<void> secure_gui(const fs::path& bin_dir, const fs::path& data_dir, std::chrono::milliseconds time_limit,
                        const std::atomic<bool>* stop) {
    auto home = syncthing_home(data_dir);
    auto config_path = home / "config.xml";
    auto existing = TRY(read_config(config_path));
    // A configuration that already has a user and password is left as it is, and the password file
    // is not rewritten.
    if (existing && syncthing_gui_has_password(*existing)) return {};

    auto password_path = syncthing_password_path(data_dir);
    std::string password = random_hex(kPasswordBytes);
    if (password.empty()) return fail("no random password could be made");
    // Written before generate runs, since generate reads the password from it as standard input.
    TRY(write_password_file(password_path, password));
    // Only a configuration that exists without a password gets this warning; a first run logs the
    // info line further down instead.
    if (existing) {
        logger()->warn(
            "Syncthing's configuration {} has no GUI password: setting user \"{}\" and a new password, "
            "kept in {}",
            config_path.string(), kSyncthingGuiUser, password_path.string());
    }
    TRY(run_generate(bin_dir, home, password_path, time_limit, stop));
    // Read back because a successful exit alone is not taken as proof that the password was set.
    auto written = TRY(read_config(config_path));
    if (!written || !syncthing_gui_has_password(*written)) {
        return failf("syncthing generate left {} without a GUI password", config_path.string());
    }
    if (!existing) {
        logger()->info("Syncthing's configuration generated in {} (GUI user \"{}\", password kept in {})",
                       home.string(), kSyncthingGuiUser, password_path.string());
    }
    return {};
}

}  // namespace

fs::path syncthing_home(const fs::path& data_dir) {
    return data_dir / "syncthing";
}

fs::path syncthing_password_path(const fs::path& data_dir) {
    return data_dir / "syncthing-gui-password";
}

bool syncthing_gui_has_password(std::string_view config_xml) {
    // The element itself, not one whose name merely begins with "gui".
    auto is_gui_tag = [&](std::size_t at) {
        // at + 4 is the character after "<gui": `<guiTheme>` is rejected by its T, `<gui
        // enabled="true">` is accepted by the space, and a tag cut off at the end of the text is
        // not.
        if (at + 4 >= config_xml.size()) return false;
        char next = config_xml[at + 4];
        return next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r';
    };
    auto start = config_xml.find("<gui");
    while (start != std::string_view::npos && !is_gui_tag(start)) start = config_xml.find("<gui", start + 4);
    if (start == std::string_view::npos) return false;
    // The first `</gui>` after the start ends the scope, so user and password are looked for only
    // inside the gui element.
    auto end = config_xml.find("</gui>", start);
    if (end == std::string_view::npos) return false;
    auto gui = config_xml.substr(start, end - start);
    auto user = element_text(gui, "user");
    auto password = element_text(gui, "password");
    return user && !user->empty() && password && !password->empty();
}

Result<void> prepare_syncthing_home(const fs::path& bin_dir, const fs::path& data_dir,
                                    std::chrono::milliseconds time_limit, const std::atomic<bool>* stop) {
    auto home = syncthing_home(data_dir);
    std::error_code ignored;
    fs::create_directories(home, ignored);
    // Its config.xml holds the API key; an older build made the folder with the umask's mode.
    if (fs::is_directory(fs::symlink_status(home, ignored))) {
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace, ignored);
    }
    return with_context(secure_gui(bin_dir, data_dir, time_limit, stop), "securing Syncthing's GUI");
}

}  // namespace ostrel::sidecars
