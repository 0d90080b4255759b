#pragma once
// The HTTP side of hub-api: the routes, the static web UI, and a stop that ends every connection promptly.

#include <atomic>
#include <filesystem>
#include <optional>

#include <httplib.h>

#include "base/error.h"
#include "pg.h"
#include "settings.h"

namespace ostrel::hub {

class HubServer {
public:
    // `ready` turns true once the schema and the first administrator are in place; until then the node routes
    // and the health check answer 503.
    HubServer(const HubSettings& settings, PgPool& pool, const std::atomic<bool>& ready);

    // Binds the configured address and port and returns the port.
    Result<int> bind();
    // Serves until stop(); blocks.
    void serve();
    // Closes the listening socket; serve() returns once the open connections have ended.
    void stop();

private:
    void install_routes();
    void handle_register(const httplib::Request& request, httplib::Response& response);
    void handle_checkin(const httplib::Request& request, httplib::Response& response);
    void handle_static(const httplib::Request& request, httplib::Response& response);

    const HubSettings& settings_;
    PgPool& pool_;
    const std::atomic<bool>& ready_;
    std::optional<std::filesystem::path> static_root_;
    httplib::Server server_;
};

}  // namespace ostrel::hub
