/*
 * Simulates mDNS in process memory. MemoryMdns owns a Network that every responder and querier it
 * starts shares, so services registered through any responder are seen by browses of any querier.
 * A responder takes an id when built, and its services go when it is destroyed. A browse snapshots
 * the network under the mutex into found and resolved events, then returns nothing more.
 * set_unavailable, set_host_addresses and add_browse_events shape what later calls see, and
 * registered and the two counters read the state back.
 */
#include "framework/headless/memory_mdns.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "framework/mdns_event_queue.h"

namespace ostrel::framework::headless {

struct MemoryMdns::Network {
    // Guards every field; mutable so the const readers registered, live_responders and
    // browses_started can lock it.
    mutable std::mutex mutex;
    std::optional<std::string> unavailable;
    std::map<std::string, std::vector<MdnsAddress>> host_addresses;
    std::vector<MdnsBrowseEvent> extra_events;
    // Registered services with the id of their responder.
    std::vector<std::pair<int, MdnsServiceSpec>> services;
    // Only ever increases, so responder ids start at 1 and are never reused, while live_responders
    // counts the ones not yet destroyed.
    int next_responder = 0;
    int live_responders = 0;
    int browses = 0;
};

namespace {

// The checks a real responder makes of a description, in their simplest form.
Result<void> check_description(const MdnsServiceSpec& service) {
    // 63 is the DNS label limit: a 64-character instance name fails.
    if (service.instance.empty() || service.instance.size() > 63) return fail("Invalid service name");
    // The "._tcp" may sit anywhere after the leading '_': "_http._tcp" passes, "_http._udp" fails.
    if (!service.type.starts_with('_') || service.type.find("._tcp") == std::string::npos) {
        return fail("Invalid service type");
    }
    if (service.host.empty() || service.host.starts_with('.')) return fail("Invalid host name");
    std::string_view rest = service.host;
    // Splits the host at dots and checks each label. For "hub.local": "hub" is taken and 4
    // characters are removed, then "local" has no dot, so substr takes all 5. An empty label from
    // ".." passes.
    while (!rest.empty()) {
        const auto label = rest.substr(0, rest.find('.'));
        if (label.size() > 63) return fail("Invalid host name");
        // The last label has no dot after it, and std::min stops the removal at the end of the
        // view.
        rest.remove_prefix(std::min(rest.size(), label.size() + 1));
    }
    return {};
}

// Trailing dots are ignored, so "_x._tcp." matches "_x._tcp".
bool same_type(std::string_view a, std::string_view b) {
    while (a.ends_with('.')) a.remove_suffix(1);
    while (b.ends_with('.')) b.remove_suffix(1);
    return a == b;
}

class MemoryResponder final : public MdnsResponder {
public:
    explicit MemoryResponder(std::shared_ptr<MemoryMdns::Network> network) : network_(std::move(network)) {
        std::lock_guard lock(network_->mutex);
        id_ = ++network_->next_responder;
        ++network_->live_responders;
    }
    ~MemoryResponder() override {
        std::lock_guard lock(network_->mutex);
        --network_->live_responders;
        // Every service this responder registered leaves with it, so later browses no longer see
        // them.
        std::erase_if(network_->services, [&](const auto& entry) { return entry.first == id_; });
    }
    [[nodiscard]] Result<void> check_service(const MdnsServiceSpec& service) const override {
        return check_description(service);
    }
    Result<void> register_service(const MdnsServiceSpec& service) override {
        // Nothing rejects duplicates: a service registered twice appears twice in browses and in
        // registered().
        TRY(check_description(service));
        std::lock_guard lock(network_->mutex);
        network_->services.emplace_back(id_, service);
        return {};
    }

private:
    std::shared_ptr<MemoryMdns::Network> network_;
    int id_ = 0;
};

// Hands out what the network held when the browse started, then stays quiet: nothing more will come, and the
// caller waits out the time it allowed, as on a quiet network.
class MemoryBrowse final : public MdnsBrowse {
public:
    explicit MemoryBrowse(std::deque<MdnsBrowseEvent> events) : events_(std::move(events)) {}

    std::optional<MdnsBrowseEvent> next_event(std::chrono::milliseconds wait) override { return events_.next(wait); }

private:
    MdnsEventQueue events_;
};

class MemoryQuerier final : public MdnsQuerier {
public:
    explicit MemoryQuerier(std::shared_ptr<MemoryMdns::Network> network) : network_(std::move(network)) {}

    Result<std::unique_ptr<MdnsBrowse>> browse(std::string_view type) override {
        std::deque<MdnsBrowseEvent> events;
        std::lock_guard lock(network_->mutex);
        // Counted even when no service matches.
        ++network_->browses;
        for (const auto& [responder, service] : network_->services) {
            if (!same_type(service.type, type)) continue;
            events.push_back(
                {.kind = MdnsBrowseEvent::Kind::ServiceFound, .instance = service.instance, .resolved = {}});
            MdnsResolvedService resolved{
                .instance = service.instance, .host_name = service.host, .port = service.port, .addresses = {}};
            // Without set_host_addresses for this host, the resolved event carries no addresses.
            if (const auto found = network_->host_addresses.find(service.host);
                found != network_->host_addresses.end()) {
                resolved.addresses = found->second;
            }
            events.push_back({.kind = MdnsBrowseEvent::Kind::ServiceResolved,
                              .instance = service.instance,
                              .resolved = std::move(resolved)});
        }
        // Injected events follow all service events in the order they were added. They are copied,
        // not consumed, so every later browse repeats them.
        events.insert(events.end(), network_->extra_events.begin(), network_->extra_events.end());
        return std::make_unique<MemoryBrowse>(std::move(events));
    }

    void shutdown() override {}

private:
    std::shared_ptr<MemoryMdns::Network> network_;
};

}  // namespace

MemoryMdns::MemoryMdns() : network_(std::make_shared<Network>()) {}
MemoryMdns::~MemoryMdns() = default;

Result<std::unique_ptr<MdnsResponder>> MemoryMdns::start_responder() {
    {
        std::lock_guard lock(network_->mutex);
        // The lock sits in its own scope and is released before the responder is built, because
        // the MemoryResponder constructor locks the same mutex.
        if (network_->unavailable) return fail(*network_->unavailable);
    }
    return std::make_unique<MemoryResponder>(network_);
}

Result<std::unique_ptr<MdnsQuerier>> MemoryMdns::start_querier() {
    std::lock_guard lock(network_->mutex);
    if (network_->unavailable) return fail(*network_->unavailable);
    // MemoryQuerier's constructor takes no lock, so the check and the creation share this one.
    return std::make_unique<MemoryQuerier>(network_);
}

void MemoryMdns::set_unavailable(std::optional<std::string> error) {
    std::lock_guard lock(network_->mutex);
    // std::nullopt clears the error. Only later start_responder and start_querier calls see it;
    // responders and queriers already started go on working.
    network_->unavailable = std::move(error);
}

void MemoryMdns::set_host_addresses(const std::string& host, std::vector<MdnsAddress> addresses) {
    std::lock_guard lock(network_->mutex);
    // Replaces any earlier addresses for the host. It is read when a browse starts, so only later
    // browses see it.
    network_->host_addresses[host] = std::move(addresses);
}

void MemoryMdns::add_browse_events(std::vector<MdnsBrowseEvent> events) {
    std::lock_guard lock(network_->mutex);
    network_->extra_events.insert(network_->extra_events.end(), events.begin(), events.end());
}

std::vector<MdnsServiceSpec> MemoryMdns::registered() const {
    std::lock_guard lock(network_->mutex);
    std::vector<MdnsServiceSpec> out;
    // In registration order, without the responder ids.
    for (const auto& [responder, service] : network_->services) out.push_back(service);
    return out;
}

int MemoryMdns::live_responders() const {
    std::lock_guard lock(network_->mutex);
    return network_->live_responders;
}

int MemoryMdns::browses_started() const {
    std::lock_guard lock(network_->mutex);
    return network_->browses;
}

}  // namespace ostrel::framework::headless
