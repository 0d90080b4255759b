#pragma once
// The files through which the embedded PostgreSQL is reached and judged: the private socket folder that all our
// own connections go through, the pg_hba.conf that we write at every start, and postmaster.pid's word on whether
// the server we started takes sessions yet.
//
// Our connections never use the TCP port: another account can listen there first, and libpq answers a request
// for a cleartext password from whatever answers. A socket in a folder that only this account may enter can only
// have been made by a process of this account.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::sidecars {

// `pgsocket` in the data folder: where PostgreSQL puts its Unix socket, mode 0700. A data folder whose path is too
// long for a socket address gets `ostrel-pg-{uid}-{hash of its path}` in the session's runtime folder
// (XDG_RUNTIME_DIR, when it is this account's and closed to others) or else in /tmp.
std::filesystem::path database_socket_dir(const std::filesystem::path& data_dir);

// Makes the socket folder (0700) or takes an existing one, which must be a folder of this account reached without
// following a link; a wider mode is narrowed. Fails, saying why, when the folder belongs to another account or is
// no folder, or when even the short folder's socket path would not fit a Unix socket address.
Result<void> prepare_database_socket_dir(const std::filesystem::path& data_dir);

// The whole pg_hba.conf of the embedded cluster: password authentication (SCRAM) for the private socket and for
// TCP on loopback, nothing else.
std::string_view our_pg_hba_text();

// Whether `pgdata`'s pg_hba.conf is exactly ours (a cluster whose authentication we have set).
bool pg_hba_is_ours(const std::filesystem::path& pgdata);

// Writes ours over pg_hba.conf (0600, through a temporary file and a rename, never through a link). Lines of the
// old file that let TCP in without a SCRAM exchange (trust, password, md5) are named in an info line.
Result<void> write_our_pg_hba(const std::filesystem::path& pgdata);

// Whether postmaster.pid in `pgdata`, a file of this account, names `pid` as the postmaster and says "ready":
// the server has finished its start-up and takes sessions. Reading it makes no connection.
bool postmaster_reports_ready(const std::filesystem::path& pgdata, pid_t pid);

}  // namespace ostrel::sidecars
