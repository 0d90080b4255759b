#pragma once
// The agent's two requests to the hub: registration with the pairing code, and the periodic check-in with the
// node token. Every request is bounded in time, and an in-flight one can be cancelled from another thread so
// that TERM ends the agent at once.

#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

#include "agent_config.h"
#include "base/error.h"
#include "hub_endpoint.h"

namespace ostrel::agent {

struct Registration {
    std::string node_id;
    std::string node_token;
};

// POST /api/nodes/register. The error text is one line fit for the user: why the hub refused, or why it could
// not be reached. Neither the pairing code nor the token ever appears in it.
Result<Registration> register_node(const HubEndpoint& hub, const std::string& pairing_code, const std::string& name,
                                   const std::string& type);

class CheckinClient {
public:
    // POST /api/nodes/{id}/checkin with "Authorization: Bearer <token>".
    Result<void> check_in(const HubEndpoint& hub, const AgentConfig& config);
    // Cancels the request in flight and every later one; safe from any thread.
    void cancel();

private:
    std::mutex mutex_;
    httplib::Client* current_ = nullptr;
    bool cancelled_ = false;
};

}  // namespace ostrel::agent
