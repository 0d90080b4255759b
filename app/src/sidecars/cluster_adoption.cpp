/*
 * Takes over an embedded cluster whose password file is missing or whose pg_hba.conf is not
 * exactly Ostrel's, keeping its data. adoption_reason gives the first such cause, and
 * adopt_cluster then starts postgres with no TCP listener and a temporary rules file that trusts
 * the private socket. Once postmaster.pid reports ready, it stores a new random password and then
 * sets it on the role through that socket. PrivateServer stops the server on every path out of the
 * start, and the temporary rules file is removed after the server has stopped.
 */
#include "sidecars/cluster_adoption.h"

#include <signal.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "sidecars/cluster_files.h"
#include "sidecars/database.h"
#include "sidecars/database_session.h"
#include "sidecars/launch.h"
#include "sidecars/text.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

// The start that reads this file has an empty listen_addresses and a 0700 socket folder, so only
// "local" lines can match; "trust" lets set_hub_role_password connect without the password the
// cluster lacks.
constexpr std::string_view kPrivateHba =
    "# Written by Ostrel for one private start of its embedded database, with no TCP listener: only its own\n"
    "# account can enter the socket folder. Removed again when the start is over.\n"
    "local   all   all   trust\n";

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

// Kept inside pgdata next to pg_hba.conf, and named on the command line through hba_file, so the
// cluster's own pg_hba.conf is not read during this start.
fs::path private_hba_path(const fs::path& pgdata) {
    return pgdata / "pg_hba.private.conf";
}

// The private server: stopped (fast shutdown) whatever way the adoption ends.
class PrivateServer {
public:
    explicit PrivateServer(process::Child child) : child_(std::move(child)) {}
    // No copies, so each child is stopped and reaped by exactly one owner.
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;
    // Any early return from the adoption lambda, TRY_CONTEXT included, still stops the server
    // here.
    ~PrivateServer() { stop(); }

    process::Child& child() { return child_; }

    void stop() {
        // Runs once per server: the explicit stop before the password result is checked makes the
        // destructor's call a no-op.
        if (stopped_) return;
        stopped_ = true;
        auto exited = child_.peek_exit();
        // A child that has already ended is only reaped; it is sent no signal.
        if (exited && *exited) {
            (void)child_.wait();
            return;
        }
        (void)child_.signal(SIGINT);
        auto done = child_.wait_exit_for(std::chrono::seconds(30));
        if (!done || !*done) {
            logger()->warn("the embedded database did not stop after its private start — SIGKILL");
            (void)::kill(-child_.pid(), SIGKILL);
        }
        (void)child_.wait();
    }

private:
    process::Child child_;
    bool stopped_ = false;
};

ChainedError cannot_adopt(const fs::path& pgdata, ChainedError why) {
    return std::move(why).context(fmt::format(
        "Ostrel could not take over the embedded database in {}, whose password it does not have; the data in it "
        "is kept as it is",
        pgdata.string()));
}

}  // namespace

// The password file is checked before pg_hba.conf, so a cluster failing both reports the missing
// password; none means a normal start may proceed.
std::optional<std::string> adoption_reason(const fs::path& data_dir) {
    if (!read_trimmed_text_file(database_password_path(data_dir))) {
        return "its password file is missing, empty or unreadable";
    }
    if (!pg_hba_is_ours(data_dir / "pgdata")) {
        return "its authentication rules (pg_hba.conf) are not the ones Ostrel sets";
    }
    return std::nullopt;
}

Result<void> adopt_cluster(const SidecarManager& manager, const std::string& reason, PostgresAcceptTimings timings) {
    const auto pgdata = manager.data_dir / "pgdata";
    const auto socket_dir = database_socket_dir(manager.data_dir);
    logger()->info("taking over the embedded database in {} ({}): it gets a new password", pgdata.string(), reason);
    const auto hba = private_hba_path(pgdata);
    // Written before the spawn, because the server reads it at start-up.
    TRY_CONTEXT(write_private_file_atomically(hba, kPrivateHba), "writing " + hba.string());
    // The port still names the socket file. An empty listen_addresses opens no TCP at all, and
    // log_statement=none keeps statement logging from recording the statement that carries the new
    // password.
    process::Command command{
        .program = postgres_bin_dir(manager.bin_dir) / "postgres",
        .args = {"-D", (pgdata).native(), "-p", std::to_string(kPostgresPort), "-c", "listen_addresses=", "-c",
                 "unix_socket_directories=" + socket_dir.string(), "-c", "unix_socket_permissions=0700", "-c",
                 "hba_file=" + hba.string(), "-c", "log_statement=none"},
        .env = {{"LC_ALL", "C"}},
        .new_process_group = true,
        .stdin_mode = process::Stdio::Null};
    auto spawned = process::spawn(command);
    if (!spawned) {
        std::error_code ignored;
        // No server will read the private rules, so they go at once; its removal error is not
        // reported.
        fs::remove(hba, ignored);
        return fail(
            std::move(spawned.error()).context("spawn postgres").context("starting the embedded database privately"));
    }
    // The lambda bounds PrivateServer's life, so the server is down before the rules file is
    // removed below.
    auto outcome = [&]() -> Result<void> {
        PrivateServer server(std::move(*spawned));
        auto& child = server.child();
        const auto deadline = Clock::now() + timings.budget;
        auto ready = wait_for_postgres_ready(
            manager.bin_dir, manager.data_dir, child.pid(), deadline, timings,
            [&child]() -> std::optional<std::string> {
                auto status = child.peek_exit();
                if (!status || !*status) return std::nullopt;
                return (*status)->to_string();
            },
            /*listens_on_tcp=*/false);
        if (!ready) return fail(cannot_adopt(pgdata, std::move(ready.error())));
        const auto password = random_hex(24);
        // An empty result from random_hex counts as failure, so an empty password is never stored.
        if (password.empty()) return fail(cannot_adopt(pgdata, ChainedError("no random password could be made")));
        // Stored before it is set: a run cut short in between leaves a password that the next take-over replaces,
        // never a cluster whose password no file holds.
        const auto password_file = database_password_path(manager.data_dir);
        TRY_CONTEXT(write_private_file_atomically(password_file, password), "storing the database password");
        auto set = set_hub_role_password(socket_dir, password);
        // Stopped before the result is read, so the server is down whichever branch returns.
        server.stop();
        if (!set) {
            // A cluster owned by another role gets its own message, with the ways out, instead of
            // the generic cannot_adopt wording.
            if (set.error().refusal == AdoptionRefusal::OtherOwner) {
                return fail(std::move(set.error().error)
                                .context(fmt::format(
                                    "it belongs to another database role than {}. To use it with Ostrel, make {} "
                                    "its superuser with PostgreSQL's own tools (or give Ostrel the cluster as an "
                                    "external database through KEELBAY_V2_DB_URL), then start Ostrel again",
                                    kDatabaseName, kDatabaseName))
                                .context(fmt::format("Ostrel could not take over the embedded database in {}; the "
                                                     "data in it is kept as it is",
                                                     pgdata.string())));
            }
            return fail(cannot_adopt(pgdata, std::move(set.error().error).context("setting a new password")));
        }
        return {};
    }();
    std::error_code ignored;
    // Removed on success and failure alike; a removal error is ignored, since the outcome is
    // already decided.
    fs::remove(hba, ignored);
    if (outcome) logger()->info("the embedded database in {} now has Ostrel's authentication", pgdata.string());
    return outcome;
}

}  // namespace ostrel::sidecars
