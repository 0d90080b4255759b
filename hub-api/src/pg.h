#pragma once
// A thin layer over libpq: owned connections and results, parameterised queries, and a small connection pool.
// Every query that carries outside input goes through exec() with parameters; plain statements are only for
// the fixed SQL of the schema migrations.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

class PgConnection {
public:
    // Connects with a bounded wait, so that a database that does not answer never holds a request for long.
    static Result<PgConnection> connect(const std::string& url, std::chrono::seconds timeout);

    // Runs one statement with its parameters ($1, $2, ...) passed apart from the SQL text.
    Result<PgResult> exec(std::string_view sql, const std::vector<PgParam>& params = {});
    // Runs fixed SQL that may hold several statements (the schema migrations). Never for outside input.
    Result<void> exec_script(std::string_view sql);

    [[nodiscard]] bool healthy() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

private:
    explicit PgConnection(PGconn* conn) : conn_(conn, &PQfinish) {}
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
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
    PgPool(std::string url, std::size_t max_idle, std::chrono::seconds connect_timeout)
        : url_(std::move(url)), max_idle_(max_idle), connect_timeout_(connect_timeout) {}

    class Lease {
    public:
        Lease(PgPool* pool, std::unique_ptr<PgConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = default;
        ~Lease() {
            if (pool_ && conn_) pool_->give_back(std::move(conn_));
        }
        PgConnection& operator*() { return *conn_; }
        PgConnection* operator->() { return conn_.get(); }

    private:
        PgPool* pool_;
        std::unique_ptr<PgConnection> conn_;
    };

    Result<Lease> acquire();

    // Runs `work` (PgConnection& -> Result<T>) on a pooled connection. When it fails because the connection
    // itself broke (an idle connection to a database that has restarted), it runs once more on a fresh one.
    template <typename Work>
    auto run(Work&& work) -> decltype(work(std::declval<PgConnection&>())) {
        auto lease = TRY(acquire());
        auto result = work(*lease);
        if (result || lease->healthy()) return result;
        clear();  // the other idle connections most likely broke the same way
        auto fresh = TRY(acquire());
        return work(*fresh);
    }
    // Drops every idle connection (used after a failure suggests the database went away).
    void clear();

private:
    void give_back(std::unique_ptr<PgConnection> conn);

    std::string url_;
    std::size_t max_idle_;
    std::chrono::seconds connect_timeout_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
};

}  // namespace ostrel::hub
