#pragma once
// Creates the hub's first administrator with a random password, and hands the password to the person at the
// hub through `first-run-credentials.txt` in the data folder (mode 0600). This happens once: when an
// administrator already exists, nothing is created and the file is left alone.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pg.h"

namespace ostrel::hub {

inline constexpr std::string_view kAdminUsername = "admin";
inline constexpr std::string_view kCredentialsFileName = "first-run-credentials.txt";

// The credentials file's text: one item per line, with the desktop application's "Username :" and
// "Password :" prefixes (a space before the colon, none after it).
std::string credentials_file_text(std::string_view username, std::string_view password);

enum class BootstrapOutcome { Created, AlreadyPresent };

// Runs in one transaction: the file is written before the account is committed, so a failed write leaves no
// account whose password nobody knows.
Result<BootstrapOutcome> bootstrap_first_admin(PgConnection& conn, const std::filesystem::path& data_dir);

}  // namespace ostrel::hub
