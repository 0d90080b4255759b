#pragma once
// A loopback HTTP server for the GUI tests: it serves the test's remote pages and records what those pages
// report back (POST /report with a JSON body).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace ostrel::framework::gtk::testing {

class ReportServer {
public:
    // Serves `pages` (path -> HTML) on 127.0.0.1 at a free port; `routes` may add handlers of its own (slow
    // answers, redirects, empty answers).
    explicit ReportServer(std::map<std::string, std::string> pages,
                          const std::function<void(httplib::Server&)>& routes = nullptr);
    ~ReportServer();

    [[nodiscard]] int port() const { return port_; }
    // Every report so far, in arrival order.
    [[nodiscard]] std::vector<nlohmann::json> reports() const;
    // Waits until some report satisfies `match`; returns it, or null after `timeout`.
    nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& match,
                            std::chrono::milliseconds timeout) const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<nlohmann::json> reports_;
};

}  // namespace ostrel::framework::gtk::testing
