/*
 * Locates and prepares the folder for PostgreSQL's Unix socket, owns the exact pg_hba.conf text,
 * and reads postmaster.pid to tell when a given postmaster is ready. database_socket_dir derives
 * the folder from the data folder alone, so every caller and every run agree on it.
 * prepare_database_socket_dir must run before the server starts: it creates the folder or checks
 * an existing one through its own descriptor. pg_hba_is_ours compares the file byte for byte with
 * kOurPgHba, and write_our_pg_hba replaces it, logging any weak lines it had.
 */
#include "sidecars/cluster_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/stable_hash.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "sidecars/launch.h"
#include "sidecars/leftovers.h"
#include "sidecars/socket_folder.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

// Upper bound, 262144 bytes, passed to read_own_file for every read of pg_hba.conf.
constexpr std::size_t kPgHbaLimit = std::size_t{256} * 1024;

// Compared byte for byte by pg_hba_is_ours: any edit, even to a comment or blank, makes the
// cluster count as not ours.
constexpr std::string_view kOurPgHba =
    "# Written by Ostrel at every start of its embedded database: changes made here are replaced.\n"
    "# Ostrel itself connects through a socket in a folder that only its own account may enter; TCP on loopback\n"
    "# is for other tools, and takes the password of postgres-password in the data folder.\n"
    "# TYPE  DATABASE  USER  ADDRESS        METHOD\n"
    "local   all       all                  scram-sha-256\n"
    "host    all       all   127.0.0.1/32   scram-sha-256\n"
    "host    all       all   ::1/128        scram-sha-256\n";

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

// Drops everything from '#' on and splits on blanks, tabs and CR; for example, "host all all
// ::1/128 md5 # old" gives host, all, all, ::1/128, md5.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    if (const auto comment = line.find('#'); comment != std::string_view::npos) line = line.substr(0, comment);
    while (!line.empty()) {
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t\r");
        words.push_back(line.substr(0, end));
        line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    return words;
}

// A line that lets a client in without proving the password in a SCRAM exchange: no password at all (trust), the
// password in clear (password), or MD5, whose answer replays for as long as the password stays.
bool is_weak_line(std::string_view line) {
    // A match in any column counts, not only in the METHOD column.
    for (auto word : words_of(line)) {
        if (word == "trust" || word == "password" || word == "md5") return true;
    }
    return false;
}

// PostgreSQL names its socket `.s.PGSQL.{port}` in the folder; the whole path must fit a socket address.
std::string socket_path_in(const fs::path& folder) {
    // For a folder F, this gives F/.s.PGSQL.{port}, the file PostgreSQL creates for that port.
    return (folder / fmt::format(".s.PGSQL.{}", kPostgresPort)).native();
}

bool fits_a_socket_address(const fs::path& folder) {
    // Strictly less, leaving room for the terminating NUL in sun_path (108 bytes on Linux, so at
    // most 107 path bytes).
    return socket_path_in(folder).size() < sizeof(sockaddr_un::sun_path);
}

}  // namespace

fs::path database_socket_dir(const fs::path& data_dir) {
    auto folder = data_dir / "pgsocket";
    if (fits_a_socket_address(folder)) return folder;
    // A data folder too deep for a socket address: a folder of this account named after the data folder, in the
    // session's runtime folder or else in /tmp (whose sticky bit keeps others from moving it away). The same data
    // folder finds the same name in every run.
    const auto name = fmt::format("ostrel-pg-{}-{:016x}", ::geteuid(), stable_hash(data_dir.native()));
    // The runtime folder is used only when own_runtime_dir returns one and the name fits there.
    // /tmp is not length-checked here; prepare_database_socket_dir checks it.
    if (auto runtime = own_runtime_dir(); runtime && fits_a_socket_address(*runtime / name)) return *runtime / name;
    return fs::path("/tmp") / name;
}

Result<void> prepare_database_socket_dir(const fs::path& data_dir) {
    const auto folder = database_socket_dir(data_dir);
    const auto socket_path = socket_path_in(folder);
    // Checked again because the /tmp fallback may still be too long; the message gives the limit
    // as sizeof(sun_path) − 1, the usable bytes.
    if (!fits_a_socket_address(folder)) {
        return failf(
            "the path of the embedded database's socket, {}, is {} bytes long; a socket's path holds at most {}. "
            "Use a data folder with a shorter path",
            socket_path, socket_path.size(), sizeof(sockaddr_un::sun_path) - 1);
    }
    // An existing entry is accepted here; whether it is a folder, and whose, is decided on the
    // opened descriptor below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(
            ChainedError::from_errno(errno).context("creating the database's socket folder " + folder.string()));
    }
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_DIRECTORY refuses anything
    // but a folder. fstat and fchmod then act on this descriptor, so the folder checked is the one
    // opened.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(ChainedError::from_errno(errno).context(
            fmt::format("the database's socket folder {} is not a folder of its own", folder.string())));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return fail(ChainedError::from_errno(errno).context("examining the database's socket folder"));
    }
    // Only the effective uid may own it: a socket in another account's folder could have been made
    // by that account.
    if (info.st_uid != ::geteuid()) {
        return failf(
            "the database's socket folder {} belongs to another account (uid {}): a socket there could be anyone's. "
            "Remove the folder, then start Ostrel again",
            folder.string(), info.st_uid);
    }
    // All twelve mode bits are compared, so setuid, setgid or sticky bits also trigger the
    // narrowing; 0755 becomes 0700.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return fail(ChainedError::from_errno(errno).context("making the database's socket folder private"));
    }
    return {};
}

std::string_view our_pg_hba_text() {
    return kOurPgHba;
}

bool pg_hba_is_ours(const fs::path& pgdata) {
    auto text = read_own_file(pgdata / "pg_hba.conf", kPgHbaLimit);
    // A failed read, or a read that yields no text, counts as not ours, and adoption follows.
    return text && *text && **text == kOurPgHba;
}

Result<void> write_our_pg_hba(const fs::path& pgdata) {
    const auto path = pgdata / "pg_hba.conf";
    // The old text is only scanned for weak lines to log; the file is replaced in every case, even
    // when it already matches.
    if (auto old = read_own_file(path, kPgHbaLimit); old && *old && **old != kOurPgHba) {
        std::string_view rest = **old;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const auto line = rest.substr(0, end);
            if (is_weak_line(line)) {
                logger()->info(
                    "pg_hba.conf of the embedded database let connections in without a password exchange (\"{}\"): "
                    "replaced by password authentication (scram-sha-256)",
                    trim_ascii(line));
            }
            // The last line, with no newline after it, has already been checked when the loop ends
            // here.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    TRY_CONTEXT(write_private_file_atomically(path, kOurPgHba), "writing " + path.string());
    return {};
}

bool postmaster_reports_ready(const fs::path& pgdata, pid_t pid) {
    auto text = read_own_file(pgdata / "postmaster.pid", kPostmasterPidLimit);
    if (!text || !*text) return false;
    // Line 1 is the postmaster's id, line 8 its state ("starting", "ready", "stopping", padded with blanks).
    std::string_view rest = **text;
    for (int number = 1; number <= 8; ++number) {
        const auto end = rest.find('\n');
        const auto line = trim_ascii(rest.substr(0, end));
        // A postmaster.pid naming another pid (a stale file, or another server) is never taken as
        // ready.
        if (number == 1 && line != std::to_string(pid)) return false;
        if (number == 8) return line == "ready";
        // A file with fewer than eight lines, as while the postmaster is still writing it, reads
        // as not ready.
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace ostrel::sidecars
