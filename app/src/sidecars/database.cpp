#include "sidecars/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/log.h"
#include "sidecars/cluster_adoption.h"
#include "sidecars/cluster_files.h"
#include "sidecars/database_session.h"
#include "sidecars/launch.h"
#include "sidecars/port_holder.h"
#include "sidecars/text.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

// The refusal of a PostgreSQL server that listens but is still starting (SQLSTATE 57P03).
constexpr std::string_view kStartingUp = "the database system is starting up";

// A connection accepted at the very end of the budget still leaves createdb this long to answer.
constexpr std::chrono::milliseconds kShortestCreatedbRun{1000};

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

// initdb's standard output to the log at debug level, its standard error at warning level, line by line.
void log_initdb_output(const process::Output& output) {
    const auto each_line = [](std::string_view text, auto&& write) {
        while (!text.empty()) {
            const auto end = text.find('\n');
            const auto line = text.substr(0, end);
            if (!line.empty()) write(line);
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
    };
    each_line(output.stdout_text, [](std::string_view line) { logger()->debug("initdb: {}", line); });
    each_line(output.stderr_text, [](std::string_view line) { logger()->warn("initdb: {}", line); });
}

// The major version of PostgreSQL that made the cluster (PG_VERSION) and that of the server program
// ("postgres (PostgreSQL) 15.10 ..."); none when either cannot be read.
std::optional<int> leading_number(std::string_view text) {
    const auto digits = text.find_first_of("0123456789");
    if (digits == std::string_view::npos) return std::nullopt;
    int value = 0;
    const auto* begin = text.data() + digits;
    if (std::from_chars(begin, text.data() + text.size(), value).ec != std::errc()) return std::nullopt;
    return value;
}

std::optional<int> cluster_major_version(const fs::path& pgdata) {
    auto text = read_trimmed_text_file(pgdata / "PG_VERSION");
    return text ? leading_number(*text) : std::nullopt;
}

std::optional<int> server_major_version(const fs::path& bin_dir) {
    auto output = process::run({.program = postgres_bin_dir(bin_dir) / "postgres",
                                .args = {"--version"},
                                .stdin_mode = process::Stdio::Null,
                                .stdout_mode = process::Stdio::Capture,
                                .stderr_mode = process::Stdio::Capture},
                               std::chrono::seconds(10));
    if (!output || !output->status.success()) return std::nullopt;
    const auto marker = output->stdout_text.find(')');
    if (marker == std::string::npos) return std::nullopt;
    return leading_number(std::string_view(output->stdout_text).substr(marker));
}

// What a server that ended during its start-up most likely met, and what the user can do; the data is never
// touched, so every answer keeps it.
ChainedError explain_early_exit(const fs::path& bin_dir, const fs::path& data_dir, bool listens_on_tcp) {
    const auto pgdata = data_dir / "pgdata";
    const auto address = fmt::format("127.0.0.1:{}", kPostgresPort);
    if (listens_on_tcp) {
        if (auto holder = describe_port_holder(kPostgresPort)) {
            return ChainedError(fmt::format(
                "the embedded database's port {} is held by another program ({}), so PostgreSQL could not listen "
                "on it; Ostrel sent that program nothing. Stop it or have its owner free the port, then start "
                "Ostrel again. The data in {} is kept as it is",
                address, *holder, pgdata.string()));
        }
    }
    const auto made_by = cluster_major_version(pgdata);
    const auto ours = server_major_version(bin_dir);
    if (made_by && ours && *made_by != *ours) {
        return ChainedError(fmt::format(
            "the embedded database in {} was made by PostgreSQL {}, and this installation runs PostgreSQL {}, which "
            "cannot open it. The data is kept as it is: {}, then start Ostrel again",
            pgdata.string(), *made_by, *ours,
            *made_by > *ours ? fmt::format("install PostgreSQL {} for Ostrel's use", *made_by)
                             : fmt::format("upgrade the folder to PostgreSQL {} with PostgreSQL's pg_upgrade, keeping "
                                           "a copy of it",
                                           *ours)));
    }
    return ChainedError(fmt::format(
        "PostgreSQL could not start the embedded database in {}; its own messages, just before this in the log, "
        "say why. The data is kept as it is: mend that cause (a full disk or a damaged file, say; PostgreSQL's "
        "documentation tells how), then start Ostrel again",
        pgdata.string()));
}

}  // namespace

Result<void> init_postgres_cluster(SidecarManager& manager) {
    if (manager.role != Role::Server || manager.external_db) {
        return {};
    }
    auto pgdata = manager.data_dir / "pgdata";
    struct stat metadata {};
    if (::stat((pgdata / "PG_VERSION").c_str(), &metadata) == 0) {
        return {};
    }
    // initdb fills a folder of its own beside the data folder, which takes its name only once initdb has
    // succeeded: a run cut short (the application killed, the power gone) leaves no half cluster in its place,
    // which every later start would take for a whole one and PostgreSQL could never start from.
    const auto staging = manager.data_dir / "pgdata.initdb";
    std::error_code error;
    fs::remove_all(staging, error);
    if (error) {
        return fail(ChainedError::from_errno(error.value()).context("removing an unfinished initdb folder"));
    }
    // A stored password is kept; without one a new one is made. initdb reads it from the file.
    if (auto password = resolve_database_password(manager.data_dir); !password) {
        return std::unexpected(std::move(password.error()));
    }
    logger()->info("running initdb in {}", pgdata.string());
    process::Command command{
        .program = postgres_bin_dir(manager.bin_dir) / "initdb",
        .args = {"-D", staging.native(), "-U", std::string(kDatabaseName), "--encoding=UTF8", "--locale=C",
                 // Only the generated password opens the database; it is read from a file, never an argument.
                 "--auth=scram-sha-256", "--pwfile=" + database_password_path(manager.data_dir).string()},
        .env = {{"LC_ALL", "C"}},
        // Its own group: a stop that ends it ends the servers it runs meanwhile too.
        .new_process_group = true,
        // initdb's report of its progress, and its advice on starting the server by hand, mean nothing to the
        // user: they go to the log at debug level. What it writes on standard error is a warning or an error.
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Capture,
        .stderr_mode = process::Stdio::Capture};
    if (auto share = postgres_share_dir(manager.bin_dir)) {
        command.args.emplace_back("-L");
        command.args.push_back(share->string());
    }
    auto output = process::run(command, std::nullopt, manager.shutdown.get());
    if (!output) {
        return std::unexpected(std::move(output.error()).context("running initdb"));
    }
    if (output->cancelled) return fail("initdb was ended: the services are being stopped");
    log_initdb_output(*output);
    if (!output->status.success()) {
        return failf("initdb failed with {}", output->status.to_string());
    }
    // initdb's own rules also take the password on its default socket folder; ours are set before the first start.
    TRY(write_our_pg_hba(staging));
    // An empty data folder (made by hand, or by an earlier build before its initdb) gives way; one with content
    // is not ours to remove, and the rename below then fails with the system's reason.
    fs::remove(pgdata, error);
    fs::rename(staging, pgdata, error);
    if (error) {
        return fail(ChainedError::from_errno(error.value()).context("moving the new cluster into " + pgdata.string()));
    }
    return {};
}

Result<void> wait_for_postgres_ready(const fs::path& bin_dir, const fs::path& data_dir, pid_t pid,
                                     Clock::time_point deadline, PostgresAcceptTimings timings,
                                     const std::function<std::optional<std::string>()>& exited, bool listens_on_tcp,
                                     const std::atomic<bool>* stop) {
    const auto pgdata = data_dir / "pgdata";
    const auto address =
        listens_on_tcp ? fmt::format("127.0.0.1:{}", kPostgresPort) : std::string("its private socket");
    while (true) {
        if (stop != nullptr && stop->load(std::memory_order_acquire)) {
            return fail("the wait for postgres was ended: the services are being stopped");
        }
        if (postmaster_reports_ready(pgdata, pid)) {
            return {};
        }
        if (exited) {
            if (auto status = exited()) {
                return fail(explain_early_exit(bin_dir, data_dir, listens_on_tcp)
                                .context(fmt::format("postgres exited ({}) before it accepted connections on {}",
                                                     *status, address)));
            }
        }
        if (timings.now() > deadline) {
            return failf("postgres never accepted connections on {}", address);
        }
        std::this_thread::sleep_for(timings.ready_poll);
    }
}

Result<void> create_hub_database(const SidecarManager& manager, Clock::time_point deadline,
                                 PostgresAcceptTimings timings) {
    process::Command command{
        .program = postgres_bin_dir(manager.bin_dir) / "createdb",
        .args = {"-h", database_socket_dir(manager.data_dir).string(), "-p", std::to_string(kPostgresPort), "-U",
                 std::string(kDatabaseName), std::string(kDatabaseName)},
        .env = postgres_tool_env(manager.data_dir),
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Capture,
        .stderr_mode = process::Stdio::Capture};
    while (true) {
        // The slot stays locked meanwhile: a hung createdb must not hold every stop.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - timings.now());
        auto output = process::run(command, std::max(left, kShortestCreatedbRun), manager.shutdown.get());
        if (!output) {
            return std::unexpected(std::move(output.error()).context("running createdb"));
        }
        if (output->cancelled) return fail("createdb was ended: the services are being stopped");
        if (output->timed_out) {
            return fail("createdb did not finish before PostgreSQL's start-up time ran out, and was stopped");
        }
        if (output->status.success()) {
            logger()->info("database keelbay_v2 created");
            return {};
        }
        auto error_text = process::lossy_utf8(output->stderr_text);
        if (error_text.find("already exists") != std::string::npos) {
            logger()->info("database keelbay_v2 already exists");
            return {};
        }
        // PostgreSQL opens its port before it takes sessions, and refuses them with this text until its start-up
        // (crash recovery included) is over: that means "not yet", so createdb runs again until the budget is spent.
        if (error_text.find(kStartingUp) == std::string::npos || timings.now() > deadline) {
            return failf("createdb failed: {}", error_text);
        }
        std::this_thread::sleep_for(timings.pause);
    }
}

Result<void> ensure_hub_database(const SidecarManager& manager, const std::string& password, Clock::time_point deadline,
                                 PostgresAcceptTimings timings) {
    // Asked first, so that a warm start makes the server log no "already exists" error.
    auto exists = hub_database_exists(database_socket_dir(manager.data_dir), password);
    if (exists && *exists) {
        logger()->info("database keelbay_v2 already exists");
        return {};
    }
    if (!exists) {
        logger()->debug("could not ask whether database keelbay_v2 exists ({}); createdb decides",
                        exists.error().full_text());
    }
    return create_hub_database(manager, deadline, timings);
}

Result<void> start_boot_gating_sidecars(SidecarManager& manager, PostgresAcceptTimings timings) {
    if (manager.external_db) {
        logger()->info("external database configured — skipping embedded Postgres sidecar");
    } else {
        const auto pgdata = manager.data_dir / "pgdata";
        TRY(prepare_database_socket_dir(manager.data_dir));
        if (auto reason = adoption_reason(manager.data_dir)) {
            TRY(adopt_cluster(manager, *reason, timings));
        }
        TRY(write_our_pg_hba(pgdata));
        auto password = read_trimmed_text_file(database_password_path(manager.data_dir));
        if (!password) return fail("the embedded database's password file cannot be read");
        // For createdb and hub-api, which find the password there (it never goes on a command line or in a URL).
        if (!write_pgpass_file(manager.data_dir))
            return fail("the embedded database's password file for its tools could not be written");
        Sidecar postgres = new_sidecar_record(manager, SidecarKind::Postgres);
        postgres.pgdata = pgdata;
        TRY(spawn_sidecar(postgres, manager.bin_dir, manager.data_dir, manager.api_port));
        const pid_t postmaster = postgres.child->pid();
        manager.sidecars.push_back(share_sidecar(std::move(postgres)));
        // One budget for both: createdb gets only what the wait for the server left of it.
        const auto deadline = timings.now() + timings.budget;
        // A server that cannot start (a damaged cluster, a port taken) ends at once: say so now, with its exit,
        // rather than when the whole budget has run out.
        const auto record = manager.sidecars.back();
        TRY(wait_for_postgres_ready(
            manager.bin_dir, manager.data_dir, postmaster, deadline, timings,
            [&record]() -> std::optional<std::string> {
                auto guard = record->lock();
                if (guard.poisoned() || !guard->child) return std::nullopt;
                auto status = guard->child->peek_exit();
                if (!status || !*status) return std::nullopt;
                return (*status)->to_string();
            },
            true, manager.shutdown.get()));
        TRY(ensure_hub_database(manager, *password, deadline, timings));
    }
    Sidecar hub_api = new_sidecar_record(manager, SidecarKind::HubApi);
    TRY(spawn_sidecar(hub_api, manager.bin_dir, manager.data_dir, manager.api_port));
    manager.sidecars.push_back(share_sidecar(std::move(hub_api)));
    return {};
}

}  // namespace ostrel::sidecars
