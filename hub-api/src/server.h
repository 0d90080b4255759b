#pragma once
// The HTTP side of hub-api: the routes, the static web UI, and a stop that closes every connection at once.
// Requests are served by the event-driven HttpServer; database work runs on BlockingJobs' threads, so a slow or
// frozen database never holds an event loop, and static files never wait for it.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "blocking_jobs.h"
#include "health_probe.h"
#include "http_server.h"
#include "pairing_guard.h"
#include "pg.h"
#include "repeated_warning.h"
#include "settings.h"
#include "static_files.h"

namespace ostrel::hub {

// The policy of the web UI's pages: scripts and styles from the hub itself only (no inline script, no eval),
// no plugins, and no framing by other sites.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

struct HubServerOptions {
    HttpLimits http;
    PairingLimits pairing;
    std::size_t database_workers = 16;
    std::size_t max_queued_jobs = 1024;
    std::chrono::milliseconds max_job_wait{3000};
    std::chrono::milliseconds health_fresh_for{1000};
    std::chrono::milliseconds health_answer_within{1000};
};

class HubServer {
public:
    // `ready` turns true once the schema and the first administrator are in place; until then the node routes
    // and the health check answer 503.
    HubServer(const HubSettings& settings, PgPool& pool, const std::atomic<bool>& ready, HubServerOptions options = {});

    // Binds the configured address and port and returns the port.
    Result<int> bind();
    // Serves until stop(); blocks. Every open connection is closed when it returns.
    void serve();
    // Thread-safe.
    void stop();

private:
    asio::awaitable<HttpResponse> handle(HttpExchange& exchange);
    asio::awaitable<HttpResponse> handle_api(HttpExchange& exchange);
    asio::awaitable<HttpResponse> handle_health();
    asio::awaitable<HttpResponse> handle_node_list();
    asio::awaitable<HttpResponse> handle_register(HttpExchange& exchange);
    asio::awaitable<HttpResponse> handle_checkin(HttpExchange& exchange, const std::string& node_id);
    HttpResponse handle_static(const HttpRequest& request);

    const HubSettings& settings_;
    PgPool& pool_;
    const std::atomic<bool>& ready_;
    std::optional<StaticFolder> static_folder_;
    PairingGuard pairing_guard_;
    RepeatedWarning wrong_code_warning_;
    RepeatedWarning pairing_limit_warning_;
    RepeatedWarning refused_checkin_warning_;
    RepeatedWarning database_warning_;
    // Declared in this order so that the jobs end (and hand back their results) before the event loops go.
    HttpServer http_;
    BlockingJobs jobs_;
    HealthProbe health_;
};

}  // namespace ostrel::hub
