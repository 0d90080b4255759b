#include "server.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/content_type.h"
#include "base/log.h"
#include "health.h"
#include "node_requests.h"
#include "secrets.h"
#include "static_files.h"

namespace ostrel::hub {
namespace {

constexpr const char* kJson = "application/json";

std::shared_ptr<spdlog::logger> logger() {
    return log::get("hub_api::http");
}

void reply_json(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), kJson);
}

void reply_error(httplib::Response& response, int status, std::string_view message) {
    reply_json(response, status, {{"error", message}});
}

void reply_text(httplib::Response& response, int status, std::string_view text) {
    response.status = status;
    response.set_content(std::string(text), "text/plain; charset=utf-8");
}

}  // namespace

HubServer::HubServer(const HubSettings& settings, PgPool& pool, const std::atomic<bool>& ready)
    : settings_(settings), pool_(pool), ready_(ready) {
    if (settings_.static_dir) {
        std::error_code error;
        auto root = std::filesystem::canonical(*settings_.static_dir, error);
        if (!error && std::filesystem::is_directory(root, error)) {
            static_root_ = root;
        } else {
            logger()->warn("static folder {} is missing; the web UI will not be served",
                           settings_.static_dir->string());
        }
    }
    // Short time-outs bound how long a slow or idle client can hold a worker, which is also what lets a stop
    // finish quickly.
    server_.set_read_timeout(5, 0);
    server_.set_write_timeout(5, 0);
    server_.set_keep_alive_timeout(2);
    server_.set_keep_alive_max_count(1000);
    server_.set_payload_max_length(std::size_t{64} * 1024);
    // The head and the body go out in separate writes; without this, Nagle's algorithm meets the client's
    // delayed ACK and every answer waits some 40 ms.
    server_.set_tcp_nodelay(true);
    install_routes();
}

void HubServer::install_routes() {
    server_.Get("/api/health", [this](const httplib::Request&, httplib::Response& response) {
        bool ok = ready_.load();
        if (ok) {
            if (auto pinged = ping_database(pool_); !pinged) {
                logger()->warn("health check: database unreachable: {}", pinged.error().full_text());
                ok = false;
            }
        }
        response.status = ok ? 200 : 503;
        response.set_header("Cache-Control", "no-store");
        response.set_content(health_body(ok), kJson);
    });
    server_.Get("/api/version", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(version_body(), kJson);
    });
    server_.Get("/api/hub", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(hub_info_body(), kJson);
    });
    server_.Post("/api/nodes/register", [this](const httplib::Request& request, httplib::Response& response) {
        handle_register(request, response);
    });
    server_.Post(
        R"(/api/nodes/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})/checkin)",
        [this](const httplib::Request& request, httplib::Response& response) { handle_checkin(request, response); });
    server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        handle_static(request, response);
    });

    server_.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return;
        std::string_view message = response.status == 404   ? "not found"
                                   : response.status == 413 ? "request body too large"
                                   : response.status == 405 ? "method not allowed"
                                                            : "bad request";
        if (request.path.starts_with("/api/")) {
            reply_error(response, response.status, message);
        } else {
            response.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
        }
    });
    server_.set_exception_handler(
        [](const httplib::Request& request, httplib::Response& response, const std::exception_ptr& error) {
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& caught) {
                logger()->error("{} {} failed: {}", request.method, request.path, caught.what());
            } catch (...) {
                logger()->error("{} {} failed", request.method, request.path);
            }
            reply_error(response, 500, "internal error");
        });
    // Paths only: query strings are never logged, so nothing a client puts there reaches the log.
    server_.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        logger()->debug("{} {} {} {}", request.remote_addr, request.method, request.path, response.status);
    });
}

void HubServer::handle_register(const httplib::Request& request, httplib::Response& response) {
    if (settings_.pairing_code.empty()) {
        reply_error(response, 403, "node pairing is disabled on this hub");
        return;
    }
    auto parsed = parse_register_request(request.body);
    if (!parsed) {
        reply_error(response, 400, parsed.error().full_text());
        return;
    }
    if (!pairing_code_matches(settings_.pairing_code, parsed->pairing_code)) {
        logger()->warn("refused a node registration from {}: wrong pairing code", request.remote_addr);
        reply_error(response, 401, "the pairing code is not valid for this hub");
        return;
    }
    if (!ready_.load()) {
        reply_error(response, 503, "the hub is still starting");
        return;
    }
    auto node_id = new_node_id();
    auto token = new_node_token();
    auto stored = pool_.run([&](PgConnection& conn) -> Result<void> {
        TRY(conn.exec("INSERT INTO nodes (id, name, node_type, token_hash) VALUES ($1, $2, $3, $4)",
                      {node_id, parsed->name, parsed->type, hash_token(token)}));
        return {};
    });
    if (!stored) {
        logger()->error("storing a node registration failed: {}", stored.error().full_text());
        reply_error(response, 503, "the hub's database is unavailable");
        return;
    }
    logger()->info("registered node {} \"{}\" as {}", node_id, parsed->name, parsed->type);
    reply_json(response, 201, {{"node_id", node_id}, {"node_token", token}});
}

void HubServer::handle_checkin(const httplib::Request& request, httplib::Response& response) {
    auto node_id = request.matches[1].str();
    auto token = bearer_token(request.get_header_value("Authorization"));
    if (!token) {
        response.set_header("WWW-Authenticate", "Bearer");
        reply_error(response, 401, "a bearer token is required");
        return;
    }
    auto parsed = parse_checkin_request(request.body);
    if (!parsed) {
        reply_error(response, 400, parsed.error().full_text());
        return;
    }
    if (!ready_.load()) {
        reply_error(response, 503, "the hub is still starting");
        return;
    }
    enum class Outcome { Accepted, Refused };
    auto outcome = pool_.run([&](PgConnection& conn) -> Result<Outcome> {
        auto found = TRY(conn.exec("SELECT token_hash FROM nodes WHERE id = $1", {node_id}));
        if (found.rows() == 0 || !token_matches(found.value(0, 0), *token)) return Outcome::Refused;
        PgParam status = parsed->status ? PgParam(parsed->status->dump()) : std::nullopt;
        TRY(
            conn.exec("UPDATE nodes SET last_seen_at = now(), checkins = checkins + 1, "
                      "last_status = COALESCE($2::jsonb, last_status) WHERE id = $1",
                      {node_id, status}));
        return Outcome::Accepted;
    });
    if (!outcome) {
        logger()->error("recording a check-in failed: {}", outcome.error().full_text());
        reply_error(response, 503, "the hub's database is unavailable");
        return;
    }
    if (*outcome == Outcome::Refused) {
        logger()->warn("refused a check-in for node {} from {}", node_id, request.remote_addr);
        response.set_header("WWW-Authenticate", "Bearer");
        reply_error(response, 401, "unknown node or wrong token");
        return;
    }
    reply_json(response, 200, {{"ok", true}});
}

void HubServer::handle_static(const httplib::Request& request, httplib::Response& response) {
    if (!static_root_) {
        reply_text(response, 404, "no web UI is installed on this hub\n");
        return;
    }
    auto lookup = resolve_static_path(*static_root_, request.path);
    if (lookup.kind == StaticLookup::Kind::Forbidden) {
        reply_text(response, 403, "forbidden\n");
        return;
    }
    if (lookup.kind == StaticLookup::Kind::NotFound) {
        reply_text(response, 404, "not found\n");
        return;
    }
    auto bytes = read_whole_file(lookup.file);
    if (!bytes) {
        reply_text(response, 404, "not found\n");
        return;
    }
    response.set_header("Cache-Control", "no-cache");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(*bytes, std::string(content_type_for(lookup.file.native())));
}

Result<int> HubServer::bind() {
    int port = settings_.port;
    // SO_REUSEADDR (httplib's default socket option) lets a restarted server take the port back at once.
    if (!server_.bind_to_port(settings_.bind_address, port)) {
        return failf("cannot listen on {}:{}", settings_.bind_address, port);
    }
    return port;
}

void HubServer::serve() {
    server_.listen_after_bind();
}

void HubServer::stop() {
    server_.stop();
}

}  // namespace ostrel::hub
