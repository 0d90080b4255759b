/*
 * Runs the first-run window and its commands. A process-wide mode slot, guarded by a poisonable
 * mutex, is written before the window is built. firstrun_state reads that slot and returns it as
 * hand-built JSON, so the keys keep their field order. firstrun_choose checks the role and
 * address, stashes a client's pairing code in a second slot, writes role.json, then closes the
 * window and starts boot, in that order. Network-bound commands hand their work to async tasks.
 * Poisoned slots fail quietly: writes are dropped, and reads give Done or no code.
 */
#include "shell/first_run_window.h"

#include <cstdint>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "boot/bring_up.h"
#include "records/hub_address.h"
#include "records/role_store.h"
#include "shell/first_run_tasks.h"
#include "sidecars/shutdown.h"

namespace ostrel {
namespace {

auto logger() {
    return log::get("keel_bay_v2::firstrun");
}

// ---- mode ---------------------------------------------------------------------------------------------------

struct ModeName {
    // One overload per alternative, so std::visit stops compiling if an alternative is added
    // without a name here.
    std::string_view operator()(const FirstRunMode::Picker&) const { return "picker"; }
    std::string_view operator()(const FirstRunMode::Credentials&) const { return "credentials"; }
    std::string_view operator()(const FirstRunMode::Mismatch&) const { return "mismatch"; }
    std::string_view operator()(const FirstRunMode::Done&) const { return "done"; }
};

// Writes `,"key":"value"`; the leading comma relies on "mode" having already been written as the
// first member.
void append_member(std::string& out, std::string_view key, std::string_view value) {
    out += ',';
    json::append_string(out, key);
    out += ':';
    json::append_string(out, value);
}

// ---- commands -----------------------------------------------------------------------------------------------

// Start-up diagnostics (and what the start-up benchmark times): when the page of the window is ready.
void log_page_loaded(framework::Window&, const framework::PageLoadEvent& event) {
    // Other stages are ignored, so each load logs only when its page has finished.
    if (event.stage == framework::PageLoadEvent::Stage::Finished)
        logger()->debug("first-run page loaded: {}", event.url);
}

void firstrun_quit(const framework::Invoke& invoke) {
    const auto app = invoke.app();
    (void)stop_sidecars(app);
    app.exit(0);
    invoke.resolve(nullptr);
}

// Step 2 of the choice: the hub URL and port to store, and for a client the pairing code to keep.
Result<std::pair<std::string, std::uint16_t>> chosen_hub(const std::string& role, const std::string& hub_url,
                                                         const std::optional<std::string>& pairing_code) {
    // For a server, hubUrl is ignored and both stored values are the defaults.
    const auto defaults = default_role_config();
    if (role == "server") return std::pair{defaults.hub_api_url, defaults.api_port};
    if (role != "client") return failf("unknown role: {}", role);
    auto normalized = normalize_hub_address(hub_url);
    if (!normalized) return fail(std::move(normalized.error()));
    // The port stored is the local API port; the address keeps whatever port it names.
    stash_client_pairing_code(pending_pairing_code_slot(), pairing_code);
    return std::pair{std::move(*normalized), defaults.api_port};
}

Result<void> choose(const framework::Invoke& invoke) {
    const auto role = TRY(framework::arg<std::string>(invoke, "role"));
    const auto hub_url = TRY(framework::arg<std::string>(invoke, "hubUrl"));
    const auto pairing_code = TRY(framework::optional_arg<std::string>(invoke, "pairingCode"));
    // An unknown role is rejected here, so write_role_config's own role check is not what the page
    // sees.
    const auto [url, port] = TRY(chosen_hub(role, hub_url, pairing_code));
    // A failed write keeps the stash: the user tries again from the same page.
    TRY(write_role_config(role, url, port));
    // Done is stored and the window destroyed only after the file is written, and boot starts only
    // after that; a write failure leaves the window open for a retry.
    close_first_run_window(invoke.app());
    start_boot(invoke.app());
    return {};
}

void firstrun_choose(const framework::Invoke& invoke) {
    // The page receives the error's plain text as the rejection.
    if (auto chosen = choose(invoke); !chosen) {
        invoke.reject(chosen.error().plain_text());
        return;
    }
    invoke.resolve(nullptr);
}

void firstrun_probe_hub(const framework::Invoke& invoke) {
    // Read on the calling thread; a missing or non-string url rejects before any task starts, and
    // the task owns its own copy of the URL.
    auto url = framework::arg<std::string>(invoke, "url");
    if (!url) {
        invoke.reject(url.error().plain_text());
        return;
    }
    invoke.respond_async(framework::AsyncAnswerBody(
        [app = invoke.app(), url = std::move(*url)] { return probe_hub_for_first_run(app, url); }));
}

void firstrun_discover(const framework::Invoke& invoke) {
    // No arguments; the whole search runs as a task, and the page waits for its answer.
    invoke.respond_async(framework::AsyncAnswerBody([app = invoke.app()] { return discover_hubs_for_first_run(app); }));
}

void firstrun_check_update(const framework::Invoke& invoke) {
    invoke.respond_async(framework::AsyncAnswerBody([app = invoke.app()] { return check_update_for_first_run(app); }));
}

void firstrun_state(const framework::Invoke& invoke) {
    // As text: a JSON value would reach the page with its keys sorted, not in the mode's field order.
    invoke.resolve(framework::JsonText(first_run_mode_json_text(current_first_run_mode())));
}

void firstrun_ack_credentials(const framework::Invoke& invoke) {
    // The acknowledgement file sits next to the credentials file in the data folder.
    const auto path = app_data_dir() / kCredentialsAckFileName;
    // Only its presence matters; like every file of the data folder, a link in its place is replaced.
    if (auto written = write_own_file(path, "seen\n"); !written) {
        // A failed write only warns and the window still closes; with no ack on disk,
        // read_first_run_credentials will still return the credentials later.
        logger()->warn("could not write {}: {}", path.string(), written.error().chain().back());
    }
    close_first_run_window(invoke.app());
    invoke.resolve(nullptr);
}

}  // namespace

std::string_view first_run_mode_name(const FirstRunMode& mode) {
    // Dispatches on the active alternative through the overloads of ModeName.
    return std::visit(ModeName{}, mode.value);
}

std::string first_run_mode_json_text(const FirstRunMode& mode) {
    std::string out = "{";
    json::append_string(out, "mode");
    out += ':';
    json::append_string(out, first_run_mode_name(mode));
    // Picker and Done add no members, e.g. Done gives {"mode":"done"}.
    if (const auto* credentials = std::get_if<FirstRunMode::Credentials>(&mode.value)) {
        append_member(out, "username", credentials->username);
        append_member(out, "password", credentials->password);
    } else if (const auto* mismatch = std::get_if<FirstRunMode::Mismatch>(&mode.value)) {
        append_member(out, "app_commit", mismatch->app_commit);
        append_member(out, "hub_commit", mismatch->hub_commit);
        append_member(out, "hub_branch", mismatch->hub_branch);
        append_member(out, "hub_url", mismatch->hub_url);
    }
    out += '}';
    return out;
}

FirstRunModeSlot& first_run_mode_slot() {
    // Never destroyed: the boot thread may still read it while the process ends.
    static auto* slot = new FirstRunModeSlot(FirstRunMode{FirstRunMode::Done{}});
    return *slot;
}

void store_first_run_mode(FirstRunModeSlot& slot, FirstRunMode mode) {
    auto guard = slot.lock();
    // Drops the new mode rather than write into a slot that another holder left half-updated.
    if (guard.poisoned()) return;
    *guard = std::move(mode);
}

FirstRunMode read_first_run_mode(FirstRunModeSlot& slot) {
    auto guard = slot.lock();
    // Done is also the slot's starting value.
    if (guard.poisoned()) return FirstRunMode{FirstRunMode::Done{}};
    return *guard;
}

void set_first_run_mode(FirstRunMode mode) {
    store_first_run_mode(first_run_mode_slot(), std::move(mode));
}
FirstRunMode current_first_run_mode() {
    return read_first_run_mode(first_run_mode_slot());
}

Result<void> open_first_run_window(const framework::AppHandle& app, FirstRunMode mode, double width, double height) {
    // Stored before the old window goes and the new page is built, so the new page's
    // firstrun_state sees this mode.
    set_first_run_mode(std::move(mode));
    // Any existing window is destroyed, its failure ignored, and a fresh one is built under the
    // same label.
    if (auto old = app.get_window(std::string(kFirstRunLabel))) {
        (void)old->destroy();
    }
    auto built = framework::WindowBuilder(app, std::string(kFirstRunLabel), framework::WindowUrl::app("first-run.html"))
                     .title("Ostrel")
                     .inner_size(width, height)
                     .center()
                     .decorations(false)
                     .resizable(false)
                     .minimizable(false)
                     .maximizable(false)
                     .always_on_top(true)
                     .focused(true)
                     .visible(true)
                     .on_page_load(log_page_loaded)
                     .build();
    // The build error keeps its chain, with "building first-run window" added as context.
    if (!built) return fail(std::move(built.error()).context("building first-run window"));
    return {};
}

void close_first_run_window(const framework::AppHandle& app) {
    // Done is stored before the window goes, so a late firstrun_state from the closing page reads
    // Done.
    set_first_run_mode(FirstRunMode{FirstRunMode::Done{}});
    if (auto window = app.get_window(std::string(kFirstRunLabel))) {
        (void)window->destroy();
    }
}

std::optional<FirstRunCredentials> read_first_run_credentials(const std::filesystem::path& data_dir) {
    std::error_code error;
    // Reading goes on only when the status call failed or reports not_found; anything that exists
    // under the ack name, even a directory, suppresses the credentials.
    const auto ack = std::filesystem::status(data_dir / kCredentialsAckFileName, error);
    if (!error && ack.type() != std::filesystem::file_type::not_found) return std::nullopt;

    // 64 KiB cap on the file's size.
    constexpr std::size_t kLargestCredentialsFile = std::size_t{64} * 1024;
    auto read = read_own_file(data_dir / kCredentialsFileName, kLargestCredentialsFile);
    // A failed read, an empty inner result and text that is not valid UTF-8 all read as no
    // credentials.
    if (!read || !*read || !process::is_valid_utf8(**read)) return std::nullopt;
    const std::string& text = **read;

    std::string username;
    std::string password;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a trailing newline is still read, because npos leaves rest empty and
        // the loop ends after it.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        line = trim_unicode_white_space(line);  // also drops the "\r" of a "\r\n" ending
        // "Username :" and "Password :" are exactly 10 bytes; e.g. "Username :  admin" gives
        // "admin". When a key repeats, the last line wins.
        if (line.size() < 10) continue;
        const auto prefix = line.substr(0, 10);
        if (prefix == "Username :") {
            username = trim_unicode_white_space(line.substr(10));
        } else if (prefix == "Password :") {
            password = trim_unicode_white_space(line.substr(10));
        }
    }
    // Both values must be non-empty, so one without the other gives nothing.
    if (username.empty() || password.empty()) return std::nullopt;
    return FirstRunCredentials{std::move(username), std::move(password)};
}

PendingPairingCodeSlot& pending_pairing_code_slot() {
    // Never destroyed: the boot thread may take the code while the process ends.
    static auto* slot = new PendingPairingCodeSlot();
    return *slot;
}

void stash_client_pairing_code(PendingPairingCodeSlot& slot, std::optional<std::string_view> code) {
    // Arguments arrive as parsed JSON strings, so they are valid UTF-8; anything else is trimmed of ASCII blanks.
    const std::string_view raw = code.value_or(std::string_view{});
    // Text that is not UTF-8 is trimmed of ASCII blanks only, so its other bytes stay as they are.
    const std::string_view trimmed = process::is_valid_utf8(raw) ? trim_unicode_white_space(raw) : trim_ascii(raw);
    std::optional<std::string> value;
    // Nothing left after trimming stores no code, which clears any earlier one.
    if (!trimmed.empty()) value.emplace(trimmed);
    auto guard = slot.lock();
    if (guard.poisoned()) return;
    *guard = std::move(value);
}

std::optional<std::string> take_pending_pairing_code(PendingPairingCodeSlot& slot) {
    auto guard = slot.lock();
    if (guard.poisoned()) return std::nullopt;
    // The slot is emptied as the code is taken, so a code is handed out once.
    return std::exchange(*guard, std::nullopt);
}

std::optional<std::string> take_pending_pairing_code() {
    return take_pending_pairing_code(pending_pairing_code_slot());
}

bool first_run_command_dispatcher(framework::Invoke& invoke) {
    const auto& command = invoke.command();
    // Exact, case-sensitive name match; each handler answers the invoke itself, either
    // synchronously or through an async task.
    if (command == "firstrun_state") {
        firstrun_state(invoke);
    } else if (command == "firstrun_quit") {
        firstrun_quit(invoke);
    } else if (command == "firstrun_choose") {
        firstrun_choose(invoke);
    } else if (command == "firstrun_ack_credentials") {
        firstrun_ack_credentials(invoke);
    } else if (command == "firstrun_probe_hub") {
        firstrun_probe_hub(invoke);
    } else if (command == "firstrun_check_update") {
        firstrun_check_update(invoke);
    } else if (command == "firstrun_discover") {
        firstrun_discover(invoke);
    } else {
        // Unknown names are left unanswered here for the framework to reject.
        return false;
    }
    return true;
}

}  // namespace ostrel
