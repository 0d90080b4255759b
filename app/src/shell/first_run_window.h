#pragma once
// The first-run window: the application's own small window for what comes before (or instead of) the hub's web
// UI. One window serves four modes; its page asks which mode it is in (`firstrun_state`) and draws that view.
// The mode lives in a process-wide slot that is set before the window is built, so the page always finds the
// mode its window was opened for.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/lock.h"
#include "framework/app.h"
#include "framework/commands.h"

namespace ostrel {

struct FirstRunMode {
    struct Picker {
        friend bool operator==(const Picker&, const Picker&) = default;
    };
    struct Credentials {
        std::string username;
        std::string password;
        friend bool operator==(const Credentials&, const Credentials&) = default;
    };
    struct Mismatch {
        std::string app_commit;
        std::string hub_commit;
        std::string hub_branch;
        std::string hub_url;
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };
    struct Done {
        friend bool operator==(const Done&, const Done&) = default;
    };

    std::variant<Picker, Credentials, Mismatch, Done> value = Done{};

    friend bool operator==(const FirstRunMode&, const FirstRunMode&) = default;
};

// "picker", "credentials", "mismatch" or "done".
std::string_view first_run_mode_name(const FirstRunMode& mode);

// The mode as compact JSON text: "mode" first, then the variant's fields in declaration order, e.g.
// {"mode":"credentials","username":"admin","password":"x"}.
std::string first_run_mode_json_text(const FirstRunMode& mode);

// ---- the mode slot ------------------------------------------------------------------------------------------
using FirstRunModeSlot = PoisonMutex<FirstRunMode>;

// The process-wide slot; created on first use holding Done, never destroyed.
FirstRunModeSlot& first_run_mode_slot();

// Moves the mode into the slot. A poisoned slot keeps its old value: a half-updated mode is worse than a stale one.
void store_first_run_mode(FirstRunModeSlot& slot, FirstRunMode mode);
// A copy of the slot's mode; a poisoned slot reads as Done.
FirstRunMode read_first_run_mode(FirstRunModeSlot& slot);

// The same on the process-wide slot.
void set_first_run_mode(FirstRunMode mode);
FirstRunMode current_first_run_mode();

// ---- the window ---------------------------------------------------------------------------------------------
inline constexpr std::string_view kFirstRunLabel = "first-run";
// Inner size of the first-run window in picker mode.
inline constexpr double kPickerWidth = 620;
inline constexpr double kPickerHeight = 640;

// Stores the mode, destroys any open first-run window (never reused: a new mode gets a fresh page), and builds a
// new frameless, centred, always-on-top window of the given inner size. A failed build keeps the stored mode and
// fails with "building first-run window". Any thread.
Result<void> open_first_run_window(const framework::AppHandle& app, FirstRunMode mode, double width, double height);

// Stores Done and destroys the first-run window if there is one. Never fails.
void close_first_run_window(const framework::AppHandle& app);

// ---- credentials of a new server hub ------------------------------------------------------------------------
struct FirstRunCredentials {
    std::string username;
    std::string password;
    friend bool operator==(const FirstRunCredentials&, const FirstRunCredentials&) = default;
};

inline constexpr std::string_view kCredentialsFileName = "first-run-credentials.txt";
inline constexpr std::string_view kCredentialsAckFileName = "first-run-credentials.ack";

// The administrator credentials that hub-api wrote into the data folder, unless they were acknowledged (anything
// at all named first-run-credentials.ack). Both values must be present and non-empty. Every problem reads as none.
std::optional<FirstRunCredentials> read_first_run_credentials(const std::filesystem::path& data_dir);

// ---- the pending pairing code --------------------------------------------------------------------------------
// The code a user typed with the client choice, kept in memory until the bring-up pairs the node agent. It is a
// secret: never logged, never written to disk, gone when the process ends.
using PendingPairingCodeSlot = PoisonMutex<std::optional<std::string>>;

// The process-wide slot; created empty on first use, never destroyed.
PendingPairingCodeSlot& pending_pairing_code_slot();

// Trims the code (absent counts as empty) and stores it, or no code when nothing is left, replacing whatever the
// slot held. A poisoned slot is left untouched.
void stash_client_pairing_code(PendingPairingCodeSlot& slot, std::optional<std::string_view> code);

// Takes the code out and leaves the slot empty; none when there is none or the slot is poisoned.
std::optional<std::string> take_pending_pairing_code(PendingPairingCodeSlot& slot);
// The same on the process-wide slot (what the bring-up calls with the sidecar slot held).
std::optional<std::string> take_pending_pairing_code();

// ---- the first-run command set ------------------------------------------------------------------------------
// The application's own commands (bare names, no permission manifest). Returns false for a name outside the set,
// which the framework rejects as an unknown command.
bool first_run_command_dispatcher(framework::Invoke& invoke);

}  // namespace ostrel
