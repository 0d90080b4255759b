/*
 * Implements the loopback report server. The constructor registers the POST /report handler, one
 * GET handler per page and any extra routes, then binds to a free port and listens on its own
 * thread until the destructor stops it. Each report is stored under mutex_ and arrived_ is
 * notified, so wait_for can block until a matching one shows up.
 */
#include "report_server.h"

#include <httplib.h>

namespace ostrel::framework::gtk::testing {

ReportServer::ReportServer(std::map<std::string, std::string> pages,
                           const std::function<void(httplib::Server&)>& routes)
    : server_(std::make_unique<httplib::Server>()) {
    server_->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
        // Parses without exceptions: a body that is not JSON yields a discarded value, is not
        // recorded, and still gets an empty JSON answer.
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_discarded()) {
            body["host"] = request.get_header_value("Host");
            std::lock_guard lock(mutex_);
            reports_.push_back(std::move(body));
            arrived_.notify_all();
        }
        response.set_content("{}", "application/json");
    });
    for (auto& [path, html] : pages) {
        server_->Get(path, [html](const httplib::Request&, httplib::Response& response) {
            response.set_content(html, "text/html; charset=utf-8");
        });
    }
    if (routes) {
        routes(*server_);
    }
    // One request per connection: an idle keep-alive connection of WebKit's would hold stop() for seconds.
    server_->set_keep_alive_max_count(1);
    // Binding before the listening thread starts makes port_ valid as soon as the constructor
    // returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ReportServer::~ReportServer() {
    server_->stop();
    thread_.join();
}

std::vector<nlohmann::json> ReportServer::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

nlohmann::json ReportServer::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    nlohmann::json found;
    arrived_.wait_for(lock, timeout, [&] {
        for (const auto& report : reports_) {
            if (match(report)) {
                found = report;
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace ostrel::framework::gtk::testing
