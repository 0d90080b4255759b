#pragma once
// An in-memory mDNS network for tests: services registered through any responder of one MemoryMdns are found by
// its browses, each resolved with the addresses the test gave its host. A test can also take the responder away
// (as on a machine without avahi-daemon) or add scripted events to every browse.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/mdns.h"

namespace ostrel::framework::headless {

class MemoryMdns final : public Mdns {
public:
    MemoryMdns();
    ~MemoryMdns() override;

    Result<std::unique_ptr<MdnsResponder>> start_responder() override;
    Result<std::unique_ptr<MdnsQuerier>> start_querier() override;

    // ---- test side (any thread) -------------------------------------------------------------------------------
    // Every start fails with `error` from now on; none: starts succeed again.
    void set_unavailable(std::optional<std::string> error);
    // The addresses a browse reports for services on `host` (none known: resolved without addresses).
    void set_host_addresses(const std::string& host, std::vector<MdnsAddress> addresses);
    // Events every browse reports after those of the registered services, in this order.
    void add_browse_events(std::vector<MdnsBrowseEvent> events);
    // The services registered by responders that still live, in registration order.
    [[nodiscard]] std::vector<MdnsServiceSpec> registered() const;
    // Responders started and not yet destroyed.
    [[nodiscard]] int live_responders() const;
    // Browses started so far.
    [[nodiscard]] int browses_started() const;

    struct Network;

private:
    std::shared_ptr<Network> network_;
};

}  // namespace ostrel::framework::headless
