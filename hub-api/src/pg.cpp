#include "pg.h"

#include <string>

namespace ostrel::hub {
namespace {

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

Result<PgResult> check(PGconn* conn, PGresult* raw) {
    PgResult result(raw);
    if (raw == nullptr) return fail(trimmed_message(PQerrorMessage(conn)));
    auto status = PQresultStatus(raw);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        return fail(trimmed_message(PQresultErrorMessage(raw)));
    }
    return result;
}

}  // namespace

Result<PgConnection> PgConnection::connect(const std::string& url, std::chrono::seconds timeout) {
    // The URL goes in as "dbname" with expand_dbname, so its own settings apply and ours are added beside them.
    std::string timeout_text = std::to_string(std::max<long long>(timeout.count(), 2));
    const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char* values[] = {url.c_str(), timeout_text.c_str(), "hub-api", nullptr};
    PGconn* raw = PQconnectdbParams(keys, values, 1);
    if (raw == nullptr) return fail("out of memory while connecting to the database");
    PgConnection conn(raw);
    // Server notices ("relation already exists, skipping") are not errors; keep them off standard error.
    PQsetNoticeProcessor(
        raw, [](void*, const char*) {}, nullptr);
    if (PQstatus(raw) != CONNECTION_OK) {
        return fail(ChainedError(trimmed_message(PQerrorMessage(raw))).context("connecting to the database"));
    }
    return conn;
}

Result<PgResult> PgConnection::exec(std::string_view sql, const std::vector<PgParam>& params) {
    std::string statement(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
    return check(conn_.get(), PQexecParams(conn_.get(), statement.c_str(), static_cast<int>(values.size()), nullptr,
                                           values.data(), nullptr, nullptr, 0));
}

Result<void> PgConnection::exec_script(std::string_view sql) {
    std::string statement(sql);
    TRY(check(conn_.get(), PQexec(conn_.get(), statement.c_str())));
    return {};
}

Result<PgPool::Lease> PgPool::acquire() {
    {
        std::lock_guard lock(mutex_);
        while (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            if (conn->healthy()) return Lease(this, std::move(conn));
        }
    }
    auto conn = TRY(PgConnection::connect(url_, connect_timeout_));
    return Lease(this, std::make_unique<PgConnection>(std::move(conn)));
}

void PgPool::clear() {
    std::lock_guard lock(mutex_);
    idle_.clear();
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
    if (!conn->healthy()) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(conn));
}

}  // namespace ostrel::hub
