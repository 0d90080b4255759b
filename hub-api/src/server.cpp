/*
 * Answers the hub's HTTP requests. Paths under /api go to JSON handlers and all others to files
 * from the web UI folder. Handlers are Asio coroutines that send database work through jobs_.run
 * into pool_.run, turning a database failure into a 503 plus a log line rate-limited by one of the
 * RepeatedWarning members. Registration passes pairing_guard_ in a fixed order (a slot for the
 * head, an attempt, the body, the code check, a registration quota) before an id and token are
 * made. Check-ins compare the bearer token with the stored hash before reading any body, and
 * ready_ keeps database routes at 503 until start-up has finished.
 */
#include "server.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "health.h"
#include "node_list.h"
#include "node_requests.h"
#include "secrets.h"
#include "static_files.h"

namespace ostrel::hub {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
// A check-in path is kNodesPrefix, a node id and kCheckinSuffix: "/api/nodes/<id>/checkin".
constexpr std::string_view kNodesPrefix = "/api/nodes/";
constexpr std::string_view kCheckinSuffix = "/checkin";

const std::shared_ptr<spdlog::logger>& logger() {
    // A function-local static is created once, even when the first calls come from several threads
    // at once.
    static const auto instance = log::get("hub_api::http");
    return instance;
}

HttpResponse json_answer(int status, const nlohmann::json& body) {
    return HttpResponse{.status = status, .content_type = kJson, .body = body.dump()};
}

HttpResponse json_error(int status, std::string_view message) {
    // Every JSON error has the shape {"error": message}.
    return json_answer(status, {{"error", message}});
}

HttpResponse text_answer(int status, std::string_view text) {
    return HttpResponse{.status = status, .content_type = kText, .body = std::string(text)};
}

// What a failed body read answers (the status comes from the server's reader).
HttpResponse body_error(int status) {
    // Only 413 and 408 get their own text; any other status reads as malformed.
    auto message = status == 413   ? "request body too large"
                   : status == 408 ? "the request body came too slowly"
                                   : "malformed request body";
    auto response = json_error(status, message);
    // close asks for the connection to end after this answer, since the body that failed to read
    // may still sit partly unread on it.
    response.close = true;
    return response;
}

HttpResponse method_not_allowed(std::string_view allowed, bool api) {
    // api picks a JSON or plain-text body to match the rest of that part of the site.
    auto response = api ? json_error(405, "method not allowed") : text_answer(405, "method not allowed\n");
    response.headers.emplace_back("Allow", std::string(allowed));
    return response;
}

HttpResponse try_again_later(std::string_view message, std::chrono::seconds after) {
    auto response = json_error(429, message);
    // Retry-After is sent in whole seconds.
    response.headers.emplace_back("Retry-After", std::to_string(after.count()));
    return response;
}

HttpResponse unauthorised(std::string_view message) {
    auto response = json_error(401, message);
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A node id as the hub hands them out: a lowercase UUID.
bool is_node_id(std::string_view id) {
    // Accepts only the 36-character 8-4-4-4-12 layout, with dashes at 8, 13, 18 and 23 and
    // lowercase hex elsewhere; "abc" or an uppercase id is rejected before any database work.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_lower_hex(id[i])) return false;
    }
    return true;
}

bool is_get(const HttpRequest& request) {
    // HEAD is accepted wherever GET is.
    return request.method == "GET" || request.method == "HEAD";
}

}  // namespace

HubServer::HubServer(const HubSettings& settings, PgPool& pool, const std::atomic<bool>& ready,
                     HubServerOptions options)
    : settings_(settings),
      pool_(pool),
      ready_(ready),
      pairing_guard_(options.pairing),
      // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage): see the note at handle()
      http_(options.http, [this](HttpExchange& exchange) { return handle(exchange); }),
      jobs_(options.database_workers, options.max_queued_jobs, options.max_job_wait),
      health_(
          jobs_, [this] { return ping_database(pool_); }, options.health_fresh_for, options.health_answer_within) {
    // The folder is resolved once with canonical, following symlinks; if it is missing the hub
    // still starts, without a web UI.
    if (settings_.static_dir) {
        std::error_code error;
        auto root = std::filesystem::canonical(*settings_.static_dir, error);
        if (!error && std::filesystem::is_directory(root, error)) {
            static_folder_.emplace(root);
        } else {
            logger()->warn("static folder {} is missing; the web UI will not be served",
                           settings_.static_dir->string());
        }
    }
}

// The static analyser follows Asio's awaitable frames into paths that cannot happen and reports an uninitialised
// call inside them; the coroutines below are where it starts those paths.
// NOLINTBEGIN(clang-analyzer-core.CallAndMessage)
// GCC 12 likewise pairs an inlined coroutine frame's allocation with another path's release and warns of a
// mismatch that cannot happen (both go through Asio's frame allocator); which coroutine it picks shifts with
// unrelated edits.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HttpResponse> HubServer::handle(HttpExchange& exchange) {
    const auto& request = exchange.request();
    // Matching "/api" exactly or by "/api/" keeps a path like "/apix" on the static side.
    if (request.path == "/api" || request.path.starts_with("/api/")) {
        co_return co_await handle_api(exchange);
    }
    // Outside /api only GET and HEAD are served, with a plain-text 405 for anything else.
    if (!is_get(request)) co_return method_not_allowed("GET, HEAD", false);
    co_return handle_static(request);
}

asio::awaitable<HttpResponse> HubServer::handle_api(HttpExchange& exchange) {
    const auto& request = exchange.request();
    const auto& path = request.path;
    if (path == "/api/health") {
        if (!is_get(request)) co_return method_not_allowed("GET, HEAD", true);
        co_return co_await handle_health();
    }
    // These bodies need no database, so they answer even before the hub is ready.
    if (path == "/api/version" || path == "/api/hub") {
        if (!is_get(request)) co_return method_not_allowed("GET, HEAD", true);
        co_return HttpResponse{
            .status = 200, .content_type = kJson, .body = path == "/api/version" ? version_body() : hub_info_body()};
    }
    if (path == "/api/nodes") {
        if (!is_get(request)) co_return method_not_allowed("GET, HEAD", true);
        co_return co_await handle_node_list();
    }
    if (path == "/api/nodes/register") {
        if (request.method != "POST") co_return method_not_allowed("POST", true);
        co_return co_await handle_register(exchange);
    }
    // For a path of this shape the id is cut out from between the prefix and suffix;
    // "/api/nodes/abc/checkin" fails is_node_id and falls through to 404 instead of 405.
    if (path.starts_with(kNodesPrefix) && path.ends_with(kCheckinSuffix)) {
        auto id = std::string_view(path).substr(kNodesPrefix.size());
        id.remove_suffix(kCheckinSuffix.size());
        if (is_node_id(id)) {
            if (request.method != "POST") co_return method_not_allowed("POST", true);
            co_return co_await handle_checkin(exchange, std::string(id));
        }
    }
    co_return json_error(404, "not found");
}

asio::awaitable<HttpResponse> HubServer::handle_health() {
    // The database is only asked when the hub is ready; before that, health reports 503 at once.
    bool ok = ready_.load();
    if (ok && !co_await health_.healthy()) {
        if (auto left_out = database_warning_.next()) {
            logger()->warn("health check: the database did not answer{}", left_out_suffix(*left_out));
        }
        ok = false;
    }
    auto response = HttpResponse{.status = ok ? 200 : 503, .content_type = kJson, .body = health_body(ok)};
    // no-store keeps caches from serving an old health status.
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
}

asio::awaitable<HttpResponse> HubServer::handle_node_list() {
    if (!ready_.load()) co_return json_error(503, "the hub is still starting");
    auto body = co_await jobs_.run([this] { return pool_.run(registered_nodes_body); });
    if (!body) {
        // database_warning_ is shared by several handlers, so different database failures count
        // toward one window.
        if (auto left_out = database_warning_.next()) {
            logger()->error("listing the nodes failed: {}{}", body.error().full_text(), left_out_suffix(*left_out));
        }
        co_return json_error(503, "the hub's database is unavailable");
    }
    auto response = HttpResponse{.status = 200, .content_type = kJson, .body = std::move(*body)};
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
}

asio::awaitable<HttpResponse> HubServer::handle_register(HttpExchange& exchange) {
    const auto& address = exchange.request().remote_address;
    // This is checked before the guard, so a hub with pairing off spends no slot or attempt.
    if (settings_.pairing_code.empty()) co_return json_error(403, "node pairing is disabled on this hub");
    // Taken before the attempt counts, so a head refused here costs its address no attempt.
    auto awaited = pairing_guard_.await_body(address);
    if (!awaited) {
        if (auto left_out = pairing_limit_warning_.next()) {
            logger()->warn("refused a node registration from {}: too many registrations in progress from there{}",
                           address, left_out_suffix(*left_out));
        }
        // The wait offered is the body time-out rounded up, so 2500 ms gives 3 seconds.
        co_return try_again_later("too many registrations in progress from this address; try again shortly",
                                  std::chrono::ceil<std::chrono::seconds>(pairing_guard_.body_timeout()));
    }
    // The attempt is counted before its body is read, so bodies held back until many heads are in cannot all be
    // compared; it is given back below unless it turns out to be a wrong code.
    auto attempt = pairing_guard_.reserve_attempt(address);
    if (!attempt) {
        if (auto left_out = pairing_limit_warning_.next()) {
            logger()->warn("refused a node registration from {}: too many wrong pairing codes{}", address,
                           left_out_suffix(*left_out));
        }
        auto response = json_error(429, "too many failed pairing attempts; try again later");
        response.headers.emplace_back("Retry-After", "60");
        co_return response;
    }
    auto body = co_await exchange.read_body(pairing_guard_.body_timeout());
    // The slot held through awaited is cleared right after the read, so it covers only the wait
    // for the body.
    awaited.reset();
    if (!body) {
        // A slow or malformed body gives its attempt back, so only wrong codes count against an
        // address.
        pairing_guard_.give_back(*attempt);
        co_return body_error(body.error());
    }
    auto parsed = parse_register_request(*body);
    if (!parsed) {
        pairing_guard_.give_back(*attempt);
        co_return json_error(400, parsed.error().full_text());
    }
    // On a wrong code the attempt is not given back, which is what brings repeated wrong codes
    // from one address to the reserve_attempt limit.
    if (!pairing_code_matches(settings_.pairing_code, parsed->pairing_code)) {
        if (auto left_out = wrong_code_warning_.next()) {
            logger()->warn("refused a node registration from {}: wrong pairing code{}", address,
                           left_out_suffix(*left_out));
        }
        co_return json_error(401, "the pairing code is not valid for this hub");
    }
    pairing_guard_.give_back(*attempt);
    // Readiness is checked only after the code, so a wrong code still gets 401 during start-up.
    if (!ready_.load()) co_return json_error(503, "the hub is still starting");
    // take_registration gets no address, so it limits registrations from all addresses together.
    if (!pairing_guard_.take_registration()) {
        if (auto left_out = pairing_limit_warning_.next()) {
            logger()->warn("refused a node registration from {}: too many registrations in a short time{}", address,
                           left_out_suffix(*left_out));
        }
        auto response = json_error(429, "too many node registrations in a short time; try again later");
        response.headers.emplace_back("Retry-After", "60");
        co_return response;
    }
    // The token is stored only as hash_token(token) and sent once in the 201 answer; if the insert
    // fails, it is discarded.
    auto node_id = new_node_id();
    auto token = new_node_token();
    auto stored = co_await jobs_.run([&]() -> Result<void> {
        return pool_.run([&](PgConnection& conn) -> Result<void> {
            TRY(conn.exec("INSERT INTO nodes (id, name, node_type, token_hash) VALUES ($1, $2, $3, $4)",
                          {node_id, parsed->name, parsed->type, hash_token(token)}));
            return {};
        });
    });
    if (!stored) {
        if (auto left_out = database_warning_.next()) {
            logger()->error("storing a node registration failed: {}{}", stored.error().full_text(),
                            left_out_suffix(*left_out));
        }
        co_return json_error(503, "the hub's database is unavailable");
    }
    // Only the id, name and type are logged, never the token.
    logger()->info("registered node {} \"{}\" as {}", node_id, parsed->name, parsed->type);
    co_return json_answer(201, {{"node_id", node_id}, {"node_token", token}});
}

asio::awaitable<HttpResponse> HubServer::handle_checkin(HttpExchange& exchange, const std::string& node_id) {
    const auto& request = exchange.request();
    // The token is checked on the head alone: a client without the right one never gets its body read.
    auto token = bearer_token(request.header("Authorization").value_or(""));
    // Without a token the answer is 401 even while the hub is starting.
    if (!token) co_return unauthorised("a bearer token is required");
    if (!ready_.load()) co_return json_error(503, "the hub is still starting");

    // Outcome keeps a refusal (401) apart from a database failure (503), since both come back
    // through one Result.
    enum class Outcome { Accepted, Refused };
    auto known = co_await jobs_.run([&]() -> Result<Outcome> {
        return pool_.run([&](PgConnection& conn) -> Result<Outcome> {
            auto found = TRY(conn.exec("SELECT token_hash FROM nodes WHERE id = $1", {node_id}));
            // An unknown id and a wrong token get the same answer, so the reply does not reveal
            // whether the id exists.
            if (found.rows() == 0 || !token_matches(found.value(0, 0), *token)) return Outcome::Refused;
            return Outcome::Accepted;
        });
    });
    if (known && *known == Outcome::Refused) {
        if (auto left_out = refused_checkin_warning_.next()) {
            logger()->warn("refused a check-in for node {} from {}{}", node_id, request.remote_address,
                           left_out_suffix(*left_out));
        }
        co_return unauthorised("unknown node or wrong token");
    }
    // Only an accepted node has its body read.
    if (known) {
        auto body = co_await exchange.read_body();
        if (!body) co_return body_error(body.error());
        auto parsed = parse_checkin_request(*body);
        if (!parsed) co_return json_error(400, parsed.error().full_text());
        // The status JSON is serialised again by dump; a missing status becomes SQL NULL, and
        // COALESCE then keeps the stored last_status.
        PgParam status = parsed->status ? PgParam(parsed->status->dump()) : std::nullopt;
        auto recorded = co_await jobs_.run([&]() -> Result<void> {
            return pool_.run([&](PgConnection& conn) -> Result<void> {
                TRY(
                    conn.exec("UPDATE nodes SET last_seen_at = now(), checkins = checkins + 1, "
                              "last_status = COALESCE($2::jsonb, last_status) WHERE id = $1",
                              {node_id, status}));
                return {};
            });
        });
        if (recorded) co_return json_answer(200, {{"ok", true}});
        // A failed update is moved into known, so the logging below serves both the lookup failure
        // and the update failure.
        known = std::unexpected(std::move(recorded.error()));
    }
    if (auto left_out = database_warning_.next()) {
        logger()->error("recording a check-in failed: {}{}", known.error().full_text(), left_out_suffix(*left_out));
    }
    co_return json_error(503, "the hub's database is unavailable");
}

#pragma GCC diagnostic pop
// NOLINTEND(clang-analyzer-core.CallAndMessage)

HttpResponse HubServer::handle_static(const HttpRequest& request) {
    // Without a folder, every non-API GET answers 404.
    if (!static_folder_) return text_answer(404, "no web UI is installed on this hub\n");
    auto file = static_folder_->open(request.path);
    if (file.kind == StaticLookup::Kind::Forbidden) return text_answer(403, "forbidden\n");
    if (file.kind == StaticLookup::Kind::NotFound) return text_answer(404, "not found\n");
    // The lookup supplies either an open file or shared in-memory content as the body.
    HttpResponse response{.status = 200,
                          .content_type = std::move(file.content_type),
                          .file = std::move(file.body),
                          .shared_body = std::move(file.content)};
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // Only HTML pages get the content security policy and the framing ban; no-cache above makes
    // clients revalidate every file before reuse.
    if (response.content_type.starts_with("text/html")) {
        response.headers.emplace_back("Content-Security-Policy", kPageContentSecurityPolicy);
        response.headers.emplace_back("X-Frame-Options", "DENY");
    }
    return response;
}

Result<int> HubServer::bind() {
    return http_.bind(settings_.bind_address, settings_.port);
}

void HubServer::serve() {
    http_.run();
}

void HubServer::stop() {
    http_.stop();
}

}  // namespace ostrel::hub
