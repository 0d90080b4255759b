#include "sidecars/database.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"
#include "sidecars/launch.h"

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

// One connection attempt to 127.0.0.1:port, given up after `time_limit`.
bool connect_within(std::uint16_t port, std::chrono::milliseconds time_limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        pollfd polled{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&polled, 1, static_cast<int>(time_limit.count())) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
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
    logger()->info("running initdb in {}", pgdata.string());
    process::Command command{
        .program = postgres_bin_dir(manager.bin_dir) / "initdb",
        .args = {"-D", path_text(staging, "pgdata"), "-U", std::string(kDatabaseName), "--encoding=UTF8", "--locale=C",
                 // Only the generated password opens the database; it is read from a file, never an argument.
                 "--auth=scram-sha-256", "--pwfile=" + database_password_path(manager.data_dir).string()},
        .env = {{"LC_ALL", "C"}},
        // initdb's report of its progress, and its advice on starting the server by hand, mean nothing to the
        // user: they go to the log at debug level. What it writes on standard error is a warning or an error.
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Capture,
        .stderr_mode = process::Stdio::Capture};
    if (auto share = postgres_share_dir(manager.bin_dir)) {
        command.args.emplace_back("-L");
        command.args.push_back(share->string());
    }
    auto output = process::run(command);
    if (!output) {
        return std::unexpected(std::move(output.error()).context("running initdb"));
    }
    log_initdb_output(*output);
    if (!output->status.success()) {
        return failf("initdb failed with {}", output->status.to_string());
    }
    // An empty data folder (made by hand, or by an earlier build before its initdb) gives way; one with content
    // is not ours to remove, and the rename below then fails with the system's reason.
    fs::remove(pgdata, error);
    fs::rename(staging, pgdata, error);
    if (error) {
        return fail(ChainedError::from_errno(error.value()).context("moving the new cluster into " + pgdata.string()));
    }
    return {};
}

Result<void> wait_for_postgres_accept(std::uint16_t port, Clock::time_point deadline, PostgresAcceptTimings timings,
                                      const std::function<std::optional<std::string>()>& exited) {
    auto address = fmt::format("127.0.0.1:{}", port);
    while (true) {
        if (connect_within(port, timings.connect_timeout)) {
            return {};
        }
        if (exited) {
            if (auto status = exited()) {
                return failf("postgres exited ({}) before it accepted connections on {}", *status, address);
            }
        }
        if (timings.now() > deadline) {
            return failf("postgres never accepted connections on {}", address);
        }
        std::this_thread::sleep_for(timings.pause);
    }
}

Result<void> create_hub_database(const SidecarManager& manager, Clock::time_point deadline,
                                 PostgresAcceptTimings timings) {
    process::Command command{.program = postgres_bin_dir(manager.bin_dir) / "createdb",
                             .args = {"-h", "127.0.0.1", "-p", std::to_string(kPostgresPort), "-U",
                                      std::string(kDatabaseName), std::string(kDatabaseName)},
                             .env = postgres_tool_env(manager.data_dir),
                             .stdin_mode = process::Stdio::Null,
                             .stdout_mode = process::Stdio::Capture,
                             .stderr_mode = process::Stdio::Capture};
    while (true) {
        // The slot stays locked meanwhile: a hung createdb must not hold every stop.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - timings.now());
        auto output = process::run(command, std::max(left, kShortestCreatedbRun));
        if (!output) {
            return std::unexpected(std::move(output.error()).context("running createdb"));
        }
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

Result<void> start_boot_gating_sidecars(SidecarManager& manager, PostgresAcceptTimings timings) {
    if (manager.external_db) {
        logger()->info("external database configured — skipping embedded Postgres sidecar");
    } else {
        Sidecar postgres = new_sidecar_record(manager, SidecarKind::Postgres);
        TRY(spawn_sidecar(postgres, manager.bin_dir, manager.data_dir, manager.api_port));
        manager.sidecars.push_back(share_sidecar(std::move(postgres)));
        // One budget for both: createdb gets only what the wait for connections left of it.
        const auto deadline = timings.now() + timings.budget;
        // A server that cannot start (a damaged cluster, a port taken) ends at once: say so now, with its exit,
        // rather than when the whole budget has run out.
        const auto record = manager.sidecars.back();
        TRY(wait_for_postgres_accept(kPostgresPort, deadline, timings, [&record]() -> std::optional<std::string> {
            auto guard = record->lock();
            if (guard.poisoned() || !guard->child) return std::nullopt;
            auto status = guard->child->peek_exit();
            if (!status || !*status) return std::nullopt;
            return (*status)->to_string();
        }));
        TRY(create_hub_database(manager, deadline, timings));
    }
    Sidecar hub_api = new_sidecar_record(manager, SidecarKind::HubApi);
    TRY(spawn_sidecar(hub_api, manager.bin_dir, manager.data_dir, manager.api_port));
    manager.sidecars.push_back(share_sidecar(std::move(hub_api)));
    return {};
}

}  // namespace ostrel::sidecars
