/*
 * Runs PostgreSQL queries through libpq in non-blocking mode, with every wait bounded by a
 * client-side deadline. connect drives PQconnectPoll through wait_for_socket until the connect
 * deadline, then turns on non-blocking mode and sets the server's statement_timeout. exec and
 * exec_script send a query and hand off to finish_call, which flushes, waits for input and
 * collects results against the call deadline. A call that runs out of time goes through give_up,
 * which closes the connection so healthy() reports false. PgPool keeps an idle list and an open
 * count under one mutex, and a condition variable wakes callers waiting in acquire when a slot or
 * connection comes free.
 */
#include "pg.h"

#include <cerrno>
#include <string>

#include <poll.h>

namespace ostrel::hub {
namespace {

using Clock = std::chrono::steady_clock;

// Turns each newline or tab into at most one space (never a leading one), trims trailing spaces,
// and falls back to a fixed text on null or empty input; "could not connect\n\tIs the server
// running\n" becomes "could not connect Is the server running".
std::string trimmed_message(const char* text) {
    std::string message;
    // libpq's messages run over several lines ("...\n\tIs the server running..."); keep log lines whole.
    for (const char* c = text ? text : ""; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\t') {
            if (!message.empty() && message.back() != ' ') message.push_back(' ');
        } else {
            message.push_back(*c);
        }
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message.empty() ? std::string("unknown database error") : message;
}

// Takes ownership of raw before any test, so PQclear runs on every path out. A null result means
// libpq produced none, so the connection's message is used. Any status other than command OK or
// tuples OK becomes a failure carrying the result's own message.
Result<PgResult> check(PGconn* conn, PGresult* raw) {
    PgResult result(raw);
    if (raw == nullptr) return fail(trimmed_message(PQerrorMessage(conn)));
    auto status = PQresultStatus(raw);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return fail(trimmed_message(PQresultErrorMessage(raw)));
    }
    return result;
}

enum class Wait { Ready, TimedOut, Failed };

// Waits until the connection's socket is ready for `events` or the deadline passes.
Wait wait_for_socket(PGconn* conn, short events, Clock::time_point deadline) {
    // PQsocket gives a negative value when there is no open socket; that is reported as a failure
    // instead of being waited on.
    int fd = PQsocket(conn);
    if (fd < 0) return Wait::Failed;
    while (true) {
        // The remaining time is rounded up, so a deadline 0.4 ms away still polls for 1 ms. It is
        // recomputed on each pass, so a poll cut short by a signal (EINTR) retries with only what
        // is left.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::TimedOut;
        pollfd waiting{fd, events, 0};
        // A return of 0 means poll's own timeout ran out; the next pass then finds left <= 0 and
        // reports TimedOut.
        int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready > 0) return Wait::Ready;
        if (ready < 0 && errno != EINTR) return Wait::Failed;
    }
}

std::string timeout_message(std::chrono::milliseconds limit) {
    return fmt::format("the database did not answer within {} ms", limit.count());
}

}  // namespace

Result<PgConnection> PgConnection::connect(const std::string& url, PgTimeouts timeouts) {
    // One deadline covers the whole handshake, across all PQconnectPoll rounds, not each wait
    // separately.
    auto deadline = Clock::now() + timeouts.connect;
    // The URL goes in as "dbname" with expand_dbname, so its own settings apply and ours are added beside them.
    // The keepalives notice a peer that vanished while the connection sat idle; the user time-out bounds how long
    // sent data may stay unacknowledged.
    std::string connect_seconds =
        std::to_string(std::max<long long>(std::chrono::ceil<std::chrono::seconds>(timeouts.connect).count(), 2));
    // libpq reads connect_timeout in whole seconds, so the limit is rounded up with a floor of 2
    // (3000 ms gives "3", 500 ms gives "2"). tcp_user_timeout is in milliseconds and allows a
    // connect plus one call: 3000 + 3000 gives "6000".
    std::string user_timeout = std::to_string((timeouts.connect + timeouts.call).count());
    // keys and values are parallel, null-terminated arrays, as PQconnectStartParams expects; the
    // final 1 turns on expand_dbname so the URL in "dbname" is parsed.
    const char* keys[] = {"dbname",           "connect_timeout",  "application_name",
                          "keepalives",       "keepalives_idle",  "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", nullptr};
    const char* values[] = {url.c_str(), connect_seconds.c_str(), "hub-api", "1", "10", "5",
                            "3",         user_timeout.c_str(),    nullptr};
    PGconn* raw = PQconnectStartParams(keys, values, 1);
    if (raw == nullptr) return fail("out of memory while connecting to the database");
    // Wrapping raw at once makes PQfinish run on every failing return below.
    PgConnection conn(raw, timeouts);
    if (PQstatus(raw) == CONNECTION_BAD) {
        return fail(ChainedError(trimmed_message(PQerrorMessage(raw))).context("connecting to the database"));
    }
    // Starting from WRITING follows libpq's rule that the first wait after starting a connection
    // is for the socket to become writable.
    auto polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK) {
        if (polling == PGRES_POLLING_FAILED) {
            return fail(ChainedError(trimmed_message(PQerrorMessage(raw))).context("connecting to the database"));
        }
        // Each PQconnectPoll answer names the next direction to wait for: READING waits for
        // POLLIN, WRITING for POLLOUT.
        auto waited = wait_for_socket(raw, polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (waited == Wait::TimedOut) {
            return fail(ChainedError(timeout_message(timeouts.connect)).context("connecting to the database"));
        }
        if (waited == Wait::Failed) {
            return fail(ChainedError(trimmed_message(PQerrorMessage(raw))).context("connecting to the database"));
        }
        polling = PQconnectPoll(raw);
    }
    // Server notices ("relation already exists, skipping") are not errors; keep them off standard error.
    PQsetNoticeProcessor(
        raw, [](void*, const char*) {}, nullptr);
    // Non-blocking mode lets sending and PQflush return instead of blocking on a full send buffer,
    // so finish_call can bound the sending with poll as well.
    if (PQsetnonblocking(raw, 1) != 0) return fail("cannot switch the database connection to non-blocking mode");
    // The server ends a statement that runs too long on its own side too.
    TRY_CONTEXT(conn.exec(fmt::format("SET statement_timeout = {}", timeouts.call.count())),
                "setting the statement time-out");
    return conn;
}

// timed_out_ is set first so PgPool::run can tell a time-out from a broken connection and skip its
// retry. After the reset, healthy() is false, so give_back drops the connection and exec answers
// that it is closed.
Result<PgResult> PgConnection::give_up() {
    timed_out_ = true;
    conn_.reset();  // the state of a connection left mid-call is unknown; it is never used again
    return fail(timeout_message(timeouts_.call));
}

// Sends what is queued, then collects every result of the call; the last one is the answer, and the first
// failure wins.
Result<PgResult> PgConnection::finish_call(Clock::time_point deadline) {
    PGconn* conn = conn_.get();
    while (true) {
        // PQflush returns 0 once everything is sent and 1 while data is still queued. Waiting for
        // POLLIN too, and consuming input, keeps server replies read while sending is stuck.
        int flushed = PQflush(conn);
        if (flushed == 0) break;
        if (flushed < 0) return fail(trimmed_message(PQerrorMessage(conn)));
        auto waited = wait_for_socket(conn, POLLIN | POLLOUT, deadline);
        if (waited == Wait::TimedOut) return give_up();
        if (waited == Wait::Failed || PQconsumeInput(conn) == 0) return fail(trimmed_message(PQerrorMessage(conn)));
    }
    std::optional<Result<PgResult>> answer;
    while (true) {
        // While PQisBusy is true, PQgetResult would block, so input is read until a whole result
        // has arrived.
        while (PQisBusy(conn)) {
            auto waited = wait_for_socket(conn, POLLIN, deadline);
            if (waited == Wait::TimedOut) return give_up();
            if (waited == Wait::Failed || PQconsumeInput(conn) == 0) {
                return fail(trimmed_message(PQerrorMessage(conn)));
            }
        }
        PGresult* raw = PQgetResult(conn);
        // A null result marks the end of the call; the connection takes no new query until it has
        // been reached.
        if (raw == nullptr) break;
        auto result = check(conn, raw);
        // Once answer holds a failure it stays. Otherwise each success replaces the last, so
        // "SELECT 1; SELECT 2" answers with the second result.
        if (!answer || answer->has_value()) answer = std::move(result);
    }
    // If the call ended without any result, the connection's own message is reported.
    if (!answer) return fail(trimmed_message(PQerrorMessage(conn)));
    return std::move(*answer);
}

Result<PgResult> PgConnection::exec(std::string_view sql, const std::vector<PgParam>& params) {
    if (!conn_) return fail("the database connection is closed");
    // The deadline is taken before sending, so sending and waiting share one call limit.
    auto deadline = Clock::now() + timeouts_.call;
    // The copy gives libpq the terminating NUL that a string_view may lack.
    std::string statement(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    // A null pointer is how libpq receives SQL NULL. The null types, lengths and formats below
    // send every parameter as text and let the server infer the types.
    for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
    if (PQsendQueryParams(conn_.get(), statement.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0) == 0) {
        return fail(trimmed_message(PQerrorMessage(conn_.get())));
    }
    return finish_call(deadline);
}

Result<void> PgConnection::exec_script(std::string_view sql) {
    if (!conn_) return fail("the database connection is closed");
    auto deadline = Clock::now() + timeouts_.call;
    std::string statement(sql);
    // PQsendQuery, unlike PQsendQueryParams, accepts several semicolon-separated statements; only
    // success or failure is passed back.
    if (PQsendQuery(conn_.get(), statement.c_str()) == 0) return fail(trimmed_message(PQerrorMessage(conn_.get())));
    TRY(finish_call(deadline));
    return {};
}

Result<PgPool::Lease> PgPool::acquire() {
    {
        std::unique_lock lock(mutex_);
        // With a predicate, wait_for returns the predicate's final value and handles spurious
        // wakeups. False means acquire_wait_ ran out with no idle connection and open_ at
        // max_connections_.
        bool free = freed_.wait_for(lock, acquire_wait_, [&] { return !idle_.empty() || open_ < max_connections_; });
        if (!free) return failf("no database connection came free within {} ms", acquire_wait_.count());
        // Idle connections are taken newest first. Each one that is no longer healthy is dropped
        // and its count freed, so with max 4, open 4 and one broken idle connection, open_ goes to
        // 3 and then back to 4 below.
        while (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            if (conn->healthy()) return Lease(this, std::move(conn));
            --open_;
        }
        ++open_;  // taken now, so that concurrent callers cannot pass the limit while this one connects
    }
    // The handshake runs outside the lock, so a slow connect does not hold up other callers.
    auto conn = PgConnection::connect(url_, timeouts_);
    if (!conn) {
        std::lock_guard lock(mutex_);
        --open_;
        // The slot reserved above is handed back, so one waiter may now try.
        freed_.notify_one();
        return std::unexpected(std::move(conn.error()));
    }
    return Lease(this, std::make_unique<PgConnection>(std::move(*conn)));
}

void PgPool::clear() {
    std::lock_guard lock(mutex_);
    // Only idle connections are dropped here; leased ones stay counted until they come back and
    // are judged in give_back.
    open_ -= idle_.size();
    idle_.clear();
    // Several slots may have freed at once, so every waiter is woken.
    freed_.notify_all();
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
    std::lock_guard lock(mutex_);
    // A connection that is null or not healthy, including one closed by give_up, is dropped and
    // its slot freed instead of being kept.
    if (conn && conn->healthy()) {
        idle_.push_back(std::move(conn));
    } else {
        --open_;
    }
    freed_.notify_one();
}

}  // namespace ostrel::hub
