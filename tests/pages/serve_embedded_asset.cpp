// Serves one path from the application's embedded asset table, the way the web-view backends do, for the page
// tests' loopback server: prints one line of JSON (status, content type, headers), then the body bytes.
//   serve_embedded_asset POLICY PATH
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app_assets/embedded_assets.h"
#include "framework/assets.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: serve_embedded_asset POLICY PATH\n";
        return 2;
    }
    const auto served = ostrel::framework::serve_asset(ostrel::app::embedded_assets(), argv[1], argv[2]);
    nlohmann::json head;
    if (!served) {
        head["status"] = ostrel::framework::is_asset_not_found(served.error()) ? 404 : 500;
        head["error"] = served.error().full_text();
        std::cout << head.dump() << "\n";
        return 0;
    }
    head["status"] = 200;
    head["key"] = served->key;
    head["contentType"] = served->content_type;
    head["headers"] = nlohmann::json::object();
    for (const auto& [name, value] : served->headers) head["headers"][name] = value;
    std::cout << head.dump() << "\n";
    std::cout.write(reinterpret_cast<const char*>(served->body.data()),
                    static_cast<std::streamsize>(served->body.size()));
    return 0;
}
