/*
 * Sends the agent's two hub requests through cpp-httplib, each on a fresh client with bounded
 * timeouts. register_node trades the pairing code for a node id and token, and
 * CheckinClient::check_in posts the agent version with that token as a bearer credential. Each
 * failure becomes one line naming the hub, with the hub's own reason when its body gives one.
 * check_in and cancel share current_ and cancelled_ under the mutex, so another thread can stop a
 * request in flight.
 */
#include "hub_client.h"

#include <nlohmann/json.hpp>

namespace ostrel::agent {
namespace {

// The timeouts are seconds plus microseconds: 5 s to connect and 10 s for each read or write, so a
// hub that goes silent ends the request instead of holding it.
std::unique_ptr<httplib::Client> make_client(const HubEndpoint& hub) {
    auto client = std::make_unique<httplib::Client>(hub.origin);
    client->set_connection_timeout(5, 0);
    client->set_read_timeout(10, 0);
    client->set_write_timeout(10, 0);
    client->enable_server_certificate_verification(true);
    client->set_tcp_nodelay(true);
    return client;
}

// The hub's {"error": "..."} text, or the status line when the body has none.
std::string refusal_reason(const httplib::Response& response) {
    // Parsing without exceptions yields a discarded value for a body that is not JSON, which fails
    // is_object and falls back to the status line.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
        auto text = body["error"].get<std::string>();
        // One line: the reason is printed as the last part of a single error line.
        for (auto& c : text) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        return text;
    }
    return fmt::format("HTTP {}", response.status);
}

}  // namespace

Result<Registration> register_node(const HubEndpoint& hub, const std::string& pairing_code, const std::string& name,
                                   const std::string& type) {
    auto client = make_client(hub);
    nlohmann::json body = {{"pairing_code", pairing_code}, {"name", name}, {"type", type}};
    auto where = hub.origin + hub.path_prefix;
    // The replace handler substitutes invalid UTF-8 in the name or type instead of letting dump
    // throw, so an odd host name still registers.
    auto response =
        client->Post(hub.url_for("/api/nodes/register"),
                     body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    if (!response) return failf("cannot reach the hub at {}: {}", where, httplib::to_string(response.error()));
    if (response->status == 401 || response->status == 403) {
        return failf("the hub at {} refused the registration: {}", where, refusal_reason(*response));
    }
    if (response->status != 201 && response->status != 200) {
        return failf("the hub at {} answered the registration with HTTP {}: {}", where, response->status,
                     refusal_reason(*response));
    }
    // Only 200 and 201 get this far; a missing, non-string or empty id or token is refused, since
    // check_in puts both into every request.
    auto answer = nlohmann::json::parse(response->body, nullptr, false);
    if (!answer.is_object() || !answer.contains("node_id") || !answer["node_id"].is_string() ||
        !answer.contains("node_token") || !answer["node_token"].is_string()) {
        return failf("the hub at {} answered the registration without a node id and token", where);
    }
    Registration registration{answer["node_id"].get<std::string>(), answer["node_token"].get<std::string>()};
    if (registration.node_id.empty() || registration.node_token.empty()) {
        return failf("the hub at {} answered the registration with an empty node id or token", where);
    }
    return registration;
}

Result<void> CheckinClient::check_in(const HubEndpoint& hub, const AgentConfig& config) {
    auto client = make_client(hub);
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return fail("cancelled");
        current_ = client.get();
    }
    nlohmann::json status = {{"status", {{"agent_version", OSTREL_AGENT_VERSION}}}};
    httplib::Headers headers = {{"Authorization", "Bearer " + config.node_token}};
    auto response = client->Post(hub.url_for("/api/nodes/" + config.node_id + "/checkin"), headers, status.dump(),
                                 "application/json");
    {
        // current_ is cleared before client is destroyed at the end of this method, so a later
        // cancel never calls stop on a freed client.
        std::lock_guard lock(mutex_);
        current_ = nullptr;
    }
    if (!response) {
        return failf("cannot reach the hub at {}: {}", hub.origin + hub.path_prefix,
                     httplib::to_string(response.error()));
    }
    if (response->status != 200) {
        return failf("the hub refused the check-in (HTTP {}): {}", response->status, refusal_reason(*response));
    }
    return {};
}

void CheckinClient::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (current_ != nullptr) current_->stop();
}

}  // namespace ostrel::agent
