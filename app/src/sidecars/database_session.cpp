/*
 * Opens short libpq sessions as `keelbay_v2` in the maintenance database `postgres` through the
 * private socket folder, with a 10-second connect limit and a per-statement timeout passed as a
 * startup option. Connections and results sit in unique_ptrs whose deleters call PQfinish and
 * PQclear, so every early return frees them. hub_database_exists connects with the stored password
 * and checks pg_database for a row; set_hub_role_password connects with no password, requires the
 * role to be superuser, then stores a verifier built in this process. libpq error text is
 * flattened by one_line before it becomes an error.
 */
#include "sidecars/database_session.h"

#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sidecars/launch.h"

namespace ostrel::sidecars {

namespace {

// The server is ours and local: a second is plenty, these only bound a server that stopped answering.
constexpr const char* kConnectSeconds = "10";
// statement_timeout is in milliseconds, so 10000 is ten seconds; sent through "options", it holds
// for every statement of the session.
constexpr const char* kStatementLimit = "-c statement_timeout=10000";

struct ConnectionDeleter {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using QueryResult = std::unique_ptr<PGresult, ResultDeleter>;

// Each newline or tab becomes one space unless a space already ends the line, and trailing spaces
// are dropped: "could not connect\n" gives "could not connect". A null or blank text gives
// "unknown database error".
std::string one_line(const char* text) {
    std::string line;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\t') {
            if (!line.empty() && line.back() != ' ') line.push_back(' ');
        } else {
            line.push_back(*c);
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line.empty() ? std::string("unknown database error") : line;
}

// A session as `keelbay_v2` in the maintenance database through the socket folder, offering `password` (none
// when it is empty).
Result<Connection> connect_through_socket(const std::filesystem::path& socket_dir, const std::string& password) {
    const std::string host = socket_dir.string();
    const std::string port = std::to_string(kPostgresPort);
    const std::string user(kDatabaseName);
    std::vector<const char*> keys{
        "host",           "port", "user", "dbname", "connect_timeout", "options", "sslmode", "application_name",
        "client_encoding"};
    std::vector<const char*> values{host.c_str(),    port.c_str(), user.c_str(), "postgres", kConnectSeconds,
                                    kStatementLimit, "disable",    "ostrel",     "UTF8"};
    // An empty value counts as none, so a PGPASSWORD of the environment cannot stand in for ours.
    keys.push_back("password");
    values.push_back(password.c_str());
    // PQconnectdbParams reads keys up to the first null entry; the final 0 keeps "postgres" from
    // being read as a connection string.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    Connection conn(PQconnectdbParams(keys.data(), values.data(), 0));
    // A null handle means libpq could not allocate one; any other failure still returns a handle
    // whose PQstatus is checked next.
    if (!conn) return fail("out of memory while connecting to the embedded database");
    if (PQstatus(conn.get()) != CONNECTION_OK) return fail(one_line(PQerrorMessage(conn.get())));
    return conn;
}

Result<QueryResult> run(PGconn* conn, const std::string& statement, ExecStatusType expected) {
    QueryResult result(PQexec(conn, statement.c_str()));
    // A null result means the connection itself failed; any status other than `expected`, such as
    // PGRES_FATAL_ERROR, fails with the result's own message.
    if (!result) return fail(one_line(PQerrorMessage(conn)));
    if (PQresultStatus(result.get()) != expected) return fail(one_line(PQresultErrorMessage(result.get())));
    return result;
}

}  // namespace

Result<bool> hub_database_exists(const std::filesystem::path& socket_dir, const std::string& password) {
    auto conn = TRY(connect_through_socket(socket_dir, password));
    auto found = TRY(
        run(conn.get(), fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", kDatabaseName), PGRES_TUPLES_OK));
    // True when at least one row matched; zero rows means the database is missing.
    return PQntuples(found.get()) > 0;
}

std::expected<void, PasswordChangeError> set_hub_role_password(const std::filesystem::path& socket_dir,
                                                               const std::string& password) {
    auto refuse = [](std::string text, AdoptionRefusal refusal = AdoptionRefusal::None) {
        return std::unexpected(PasswordChangeError{ChainedError(std::move(text)), refusal});
    };
    auto conn = connect_through_socket(socket_dir, "");
    if (!conn) {
        auto text = conn.error().full_text();
        // A "does not exist" error, such as a missing role, marks the cluster as another owner's;
        // other connection failures carry no refusal.
        const bool no_such_role = text.find("does not exist") != std::string::npos;
        return refuse(std::move(text), no_such_role ? AdoptionRefusal::OtherOwner : AdoptionRefusal::None);
    }
    auto super = run(conn->get(), "SELECT rolsuper FROM pg_roles WHERE rolname = current_user", PGRES_TUPLES_OK);
    if (!super) return refuse(super.error().full_text());
    // rolsuper comes back as the text "t" or "f"; anything but exactly one row reading "t" refuses
    // as OtherOwner.
    if (PQntuples(super->get()) != 1 || std::string_view(PQgetvalue(super->get(), 0, 0)) != "t") {
        return refuse(fmt::format("the role {} is not the cluster's superuser", kDatabaseName),
                      AdoptionRefusal::OtherOwner);
    }
    const std::string user(kDatabaseName);
    // The "scram-sha-256" verifier is computed here, so the plain password never goes into the
    // statement.
    std::unique_ptr<char, decltype(&PQfreemem)> verifier(
        PQencryptPasswordConn(conn->get(), password.c_str(), user.c_str(), "scram-sha-256"), &PQfreemem);
    if (!verifier) return refuse(one_line(PQerrorMessage(conn->get())));
    // The verifier is quoted as a string literal for ALTER ROLE; a null from the quoting fails
    // with the connection's message.
    std::unique_ptr<char, decltype(&PQfreemem)> literal(
        PQescapeLiteral(conn->get(), verifier.get(), std::strlen(verifier.get())), &PQfreemem);
    if (!literal) return refuse(one_line(PQerrorMessage(conn->get())));
    auto altered =
        run(conn->get(), fmt::format("ALTER ROLE {} PASSWORD {}", kDatabaseName, literal.get()), PGRES_COMMAND_OK);
    if (!altered) return refuse(altered.error().full_text());
    return {};
}

}  // namespace ostrel::sidecars
