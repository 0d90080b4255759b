#pragma once
// Versioned schema migrations. Each one runs in its own transaction together with the row that records it in
// schema_migrations, so a migration is either wholly applied and recorded or not at all; applying them again
// changes nothing.

#include <span>
#include <string_view>

#include "base/error.h"
#include "pg.h"

namespace ostrel::hub {

struct Migration {
    int version;
    std::string_view name;
    std::string_view sql;  // fixed SQL; may hold several statements
};

// Every migration, in ascending version order.
std::span<const Migration> all_migrations();

// Applies the migrations not yet recorded and returns how many it applied. Concurrent callers (two servers
// starting on one database) are serialised with an advisory lock.
Result<int> apply_migrations(PgConnection& conn, std::span<const Migration> migrations = all_migrations());

// True when every migration is recorded (used when the server may not migrate by itself).
Result<bool> schema_is_current(PgConnection& conn, std::span<const Migration> migrations = all_migrations());

}  // namespace ostrel::hub
