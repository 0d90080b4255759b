/*
 * Applies the fixed migration list to PostgreSQL under a session advisory lock, and checks whether
 * every migration is recorded. apply_migrations takes the lock and hands over to apply_locked,
 * which creates schema_migrations if needed. For each migration, apply_locked then looks up, runs
 * and records it inside a single in_transaction call. schema_is_current only reads. Only the
 * version number is compared, so a recorded version is never run again, whatever its SQL now says.
 */
#include "migrations.h"

#include <string>

namespace ostrel::hub {
namespace {

// An arbitrary number that names the schema lock among other advisory locks of the database.
constexpr std::string_view kMigrationLock = "7316052881";

// The versions are the keys in schema_migrations, so a new migration needs a number that no
// earlier one used.
constexpr Migration kMigrations[] = {
    {1, "users", R"sql(
        CREATE TABLE users (
            id BIGSERIAL PRIMARY KEY,
            username TEXT NOT NULL UNIQUE,
            password_hash TEXT NOT NULL,
            is_admin BOOLEAN NOT NULL DEFAULT false,
            created_at TIMESTAMPTZ NOT NULL DEFAULT now()
        );
    )sql"},
    {2, "nodes", R"sql(
        CREATE TABLE nodes (
            id TEXT PRIMARY KEY,
            name TEXT NOT NULL,
            node_type TEXT NOT NULL,
            token_hash TEXT NOT NULL,
            registered_at TIMESTAMPTZ NOT NULL DEFAULT now(),
            last_seen_at TIMESTAMPTZ,
            checkins BIGINT NOT NULL DEFAULT 0,
            last_status JSONB
        );
        CREATE INDEX nodes_last_seen_at ON nodes (last_seen_at);
    )sql"},
};

// Runs on every apply. IF NOT EXISTS makes it a no-op once the table is there.
Result<void> ensure_migrations_table(PgConnection& conn) {
    TRY(conn.exec(R"sql(
        CREATE TABLE IF NOT EXISTS schema_migrations (
            version INTEGER PRIMARY KEY,
            name TEXT NOT NULL,
            applied_at TIMESTAMPTZ NOT NULL DEFAULT now()
        ))sql"));
    return {};
}

Result<int> apply_locked(PgConnection& conn, std::span<const Migration> migrations) {
    TRY_CONTEXT(ensure_migrations_table(conn), "creating schema_migrations");
    int applied = 0;
    for (const auto& migration : migrations) {
        auto version = std::to_string(migration.version);
        // The lookup, the script and the record share one transaction, so a failing script leaves
        // no row and is tried again on the next start. True means applied now; false means already
        // recorded.
        auto step = in_transaction(conn, [&]() -> Result<bool> {
            auto found = TRY(conn.exec("SELECT 1 FROM schema_migrations WHERE version = $1", {version}));
            if (found.rows() > 0) return false;
            TRY(conn.exec_script(migration.sql));
            TRY(conn.exec("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)",
                          {version, std::string(migration.name)}));
            return true;
        });
        // Stops at the first failure, so no later migration runs on top of a missing earlier one.
        // Migrations already committed in this call stay applied.
        if (!step) {
            return std::unexpected(
                std::move(step.error()).context(fmt::format("migration {} ({})", migration.version, migration.name)));
        }
        if (*step) ++applied;
    }
    return applied;
}

}  // namespace

std::span<const Migration> all_migrations() {
    return kMigrations;
}

Result<int> apply_migrations(PgConnection& conn, std::span<const Migration> migrations) {
    // pg_advisory_lock waits while another session holds the same key, so a second server blocks
    // here until the first is done. The key goes in as text and is cast to bigint in SQL.
    TRY_CONTEXT(conn.exec("SELECT pg_advisory_lock($1::bigint)", {std::string(kMigrationLock)}),
                "taking the schema lock");
    auto result = apply_locked(conn, migrations);
    (void)conn.exec("SELECT pg_advisory_unlock($1::bigint)", {std::string(kMigrationLock)});
    return result;
}

Result<bool> schema_is_current(PgConnection& conn, std::span<const Migration> migrations) {
    // to_regclass yields NULL for a missing table, so a fresh database reads as not current
    // instead of failing the next SELECT. The boolean arrives as the text "t" or "f".
    auto table = TRY(conn.exec("SELECT to_regclass('schema_migrations') IS NOT NULL"));
    if (table.value(0, 0) != "t") return false;
    auto recorded = TRY(conn.exec("SELECT version FROM schema_migrations"));
    for (const auto& migration : migrations) {
        bool found = false;
        // Versions are compared as text: migration 2 matches a row holding "2". Recorded versions
        // that are not in the list do not make the result false.
        for (int row = 0; row < recorded.rows() && !found; ++row) {
            found = recorded.value(row, 0) == std::to_string(migration.version);
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace ostrel::hub
