/*
 * Creates the hub's first administrator and writes its password to a private file in the data
 * folder. Every step runs inside in_transaction: lock, look for an admin, then hash a new
 * password, insert the row and write the file.
 */
#include "bootstrap.h"

#include "base/atomic_file.h"
#include "private_dir.h"
#include "secrets.h"

namespace ostrel::hub {
namespace {

// Names the bootstrap lock among the database's advisory locks, so two servers never both create an admin.
constexpr std::string_view kBootstrapLock = "7316052882";

}  // namespace

std::string credentials_file_text(std::string_view username, std::string_view password) {
    return fmt::format(
        "Ostrel hub: first administrator account\n"
        "Username :{}\n"
        "Password :{}\n",
        username, password);
}

Result<BootstrapOutcome> bootstrap_first_admin(PgConnection& conn, const std::filesystem::path& data_dir) {
    auto file = data_dir / kCredentialsFileName;
    return in_transaction(conn, [&]() -> Result<BootstrapOutcome> {
        // The lock lasts until the transaction ends, so a concurrent caller waits here and then
        // finds the committed admin.
        TRY(conn.exec("SELECT pg_advisory_xact_lock($1::bigint)", {std::string(kBootstrapLock)}));
        auto existing = TRY(conn.exec("SELECT 1 FROM users WHERE is_admin LIMIT 1"));
        if (existing.rows() > 0) return BootstrapOutcome::AlreadyPresent;

        auto password = new_password();
        auto hash = TRY(hash_password(password));
        TRY(conn.exec("INSERT INTO users (username, password_hash, is_admin) VALUES ($1, $2, true)",
                      {std::string(kAdminUsername), hash}));
        TRY(create_private_directory(data_dir));
        TRY(write_private_file_atomically(file, credentials_file_text(kAdminUsername, password)));
        return BootstrapOutcome::Created;
    });
}

}  // namespace ostrel::hub
