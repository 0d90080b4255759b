#pragma once
// The body of GET /api/nodes: the registered nodes as the web UI lists them. Only what a person needs to see is
// read: name, type and the two times. Tokens, their hashes and the nodes' reported status stay in the database.

#include <string>

#include "base/error.h"
#include "pg.h"

namespace ostrel::hub {

// A hub has a handful of nodes; the cap keeps an answer small whatever the table holds.
inline constexpr int kMaxListedNodes = 500;

// {"nodes":[{"name","type","registered_at","last_seen_at"}, …]} ordered by the bytes of the name, at most
// kMaxListedNodes entries. Times are UTC in RFC 3339 form ("2026-01-02T03:04:05Z"); a node that never checked in has
// last_seen_at null.
Result<std::string> registered_nodes_body(PgConnection& conn);

}  // namespace ostrel::hub
