#pragma once
// A thin layer over libpq: owned connections and results, parameterised queries, and a small connection pool.
// Every query that carries outside input goes through exec() with parameters; plain statements are only for
// the fixed SQL of the schema migrations.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "base/error.h"

namespace ostrel::hub {

class PgResult {
public:
    explicit PgResult(PGresult* result) : result_(result, &PQclear) {}
    [[nodiscard]] int rows() const { return PQntuples(result_.get()); }
    [[nodiscard]] bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
    [[nodiscard]] std::string value(int row, int column) const {
        return std::string(PQgetvalue(result_.get(), row, column),
                           static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
    }

private:
    std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

// A query parameter: text, or SQL NULL.
using PgParam = std::optional<std::string>;

// How long a database call may take. The client holds these itself (the server cannot be relied on to enforce
// anything when it is frozen), the server's statement_timeout ends runaway statements on its side, and TCP
// keepalives with a user time-out drop a connection whose peer has vanished.
struct PgTimeouts {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds call{3000};
};

class PgConnection {
public:
    // Connects within the connect time-out, so that a database that does not answer never holds a request long.
    static Result<PgConnection> connect(const std::string& url, PgTimeouts timeouts = {});
    // One time-out for connecting and for each call.
    static Result<PgConnection> connect(const std::string& url, std::chrono::seconds timeout) {
        auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
        return connect(url, PgTimeouts{limit, limit});
    }

    // Runs one statement with its parameters ($1, $2, ...) passed apart from the SQL text.
    Result<PgResult> exec(std::string_view sql, const std::vector<PgParam>& params = {});
    // Runs fixed SQL that may hold several statements (the schema migrations). Never for outside input.
    Result<void> exec_script(std::string_view sql);

    [[nodiscard]] bool healthy() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }
    // True once a call ran out of time; the connection is closed then, as its state is unknown.
    [[nodiscard]] bool timed_out() const { return timed_out_; }

private:
    PgConnection(PGconn* conn, PgTimeouts timeouts) : conn_(conn, &PQfinish), timeouts_(timeouts) {}
    Result<PgResult> finish_call(std::chrono::steady_clock::time_point deadline);
    Result<PgResult> give_up();

    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
    PgTimeouts timeouts_;
    bool timed_out_ = false;
};

// Runs `body` inside BEGIN ... COMMIT; a failure of the body or of COMMIT rolls back.
template <typename Body>
auto in_transaction(PgConnection& conn, Body&& body) -> decltype(body()) {
    TRY_CONTEXT(conn.exec("BEGIN"), "starting a transaction");
    auto result = body();
    if (!result) {
        (void)conn.exec("ROLLBACK");
        return result;
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
        (void)conn.exec("ROLLBACK");
        return std::unexpected(std::move(committed.error()).context("committing a transaction"));
    }
    return result;
}

// Hands out connections to one database and keeps the idle ones for reuse. A connection that failed is dropped
// when it comes back, so the next request connects afresh (a restarted database is picked up at once).
class PgPool {
public:
    // At most `max_connections` are open at once; a caller waits at most `acquire_wait` for one to come free.
    PgPool(std::string url, std::size_t max_connections, PgTimeouts timeouts,
           std::chrono::milliseconds acquire_wait = std::chrono::milliseconds(2000))
        : url_(std::move(url)), max_connections_(max_connections), timeouts_(timeouts), acquire_wait_(acquire_wait) {}

    class Lease {
    public:
        Lease(PgPool* pool, std::unique_ptr<PgConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
        Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (pool_) pool_->give_back(std::move(conn_));
        }
        PgConnection& operator*() { return *conn_; }
        PgConnection* operator->() { return conn_.get(); }

    private:
        PgPool* pool_;
        std::unique_ptr<PgConnection> conn_;
    };

    Result<Lease> acquire();

    // Runs `work` (PgConnection& -> Result<T>) on a pooled connection. When it fails because the connection
    // itself broke (an idle connection to a database that has restarted), it runs once more on a fresh one; a
    // call that ran out of time is not repeated, so a frozen database costs one time-out, not two.
    template <typename Work>
    auto run(Work&& work) -> decltype(work(std::declval<PgConnection&>())) {
        auto lease = TRY(acquire());
        auto result = work(*lease);
        if (result || lease->healthy() || lease->timed_out()) return result;
        clear();  // the other idle connections most likely broke the same way
        auto fresh = TRY(acquire());
        return work(*fresh);
    }
    // Drops every idle connection (used after a failure suggests the database went away).
    void clear();

private:
    void give_back(std::unique_ptr<PgConnection> conn);

    std::string url_;
    std::size_t max_connections_;
    PgTimeouts timeouts_;
    std::chrono::milliseconds acquire_wait_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t open_ = 0;  // leased and idle
    std::vector<std::unique_ptr<PgConnection>> idle_;
};

}  // namespace ostrel::hub
