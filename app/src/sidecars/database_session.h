#pragma once
// Short sessions of the application itself with the embedded database, always through the private socket folder
// (never TCP): asking whether the hub's database exists, and giving our role a new password when a cluster is
// adopted. Connecting and each statement have time limits of their own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::sidecars {

// Whether the database `keelbay_v2` exists, asked as `keelbay_v2` with `password` in the maintenance database.
Result<bool> hub_database_exists(const std::filesystem::path& socket_dir, const std::string& password);

// Why a cluster cannot be adopted, when that is what a failed session says.
enum class AdoptionRefusal { None, OtherOwner };

struct PasswordChangeError {
    ChainedError error;
    AdoptionRefusal refusal = AdoptionRefusal::None;
};

// In a privately started cluster whose socket takes connections without a password: checks that `keelbay_v2`
// exists and is a superuser (the role that owns the cluster), then gives it `password`. Only a SCRAM verifier made
// here leaves the process, so neither the server's log nor anything on the way sees the password.
std::expected<void, PasswordChangeError> set_hub_role_password(const std::filesystem::path& socket_dir,
                                                               const std::string& password);

}  // namespace ostrel::sidecars
