#pragma once
// The platform's mDNS responder and querier (DNS-SD over multicast DNS): announce a service on the local network,
// and browse for services of a type. Linux puts avahi-daemon behind it (the GTK backend), the headless backend an
// in-memory network of its own, and macOS would put Bonjour there.
//
//   auto responder = TRY(mdns.start_responder());
//   TRY(responder->register_service({.instance = "Printer@desk", .type = "_ipp._tcp.local.",
//                                    .host = "desk.local.", .port = 631}));
//   // the service is announced for as long as `responder` lives
//
//   auto querier = TRY(mdns.start_querier());
//   auto browse = TRY(querier->browse("_ipp._tcp.local."));
//   while (auto event = browse->next_event(200ms)) { ... }
//
// Every object here is usable from any thread; the platform runs its own threads behind them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::framework {

// One service to announce. The platform checks the names and refuses what it cannot announce.
struct MdnsServiceSpec {
    std::string instance;  // one label, unescaped: "Keel-Bay@hub.local" stays one label
    std::string type;      // "_name._tcp.local."
    std::string host;      // the host whose addresses answer for the service: "hub.local."
    std::uint16_t port = 0;
    // Called, on a thread of the platform, when the announcement fails after it was registered (a name conflict
    // on the network, the responder going away), with the platform's text. May be empty.
    std::function<void(const std::string& error)> on_failure;
};

// Holds its registrations until it is destroyed.
class MdnsResponder {
public:
    virtual ~MdnsResponder() = default;
    // Whether the responder would take this description: the platform's own checks of the names, without
    // announcing anything. The error is the platform's text.
    [[nodiscard]] virtual Result<void> check_service(const MdnsServiceSpec& service) const = 0;
    // Hands the service to the responder, which announces it from now on. Fails when the description is refused
    // (check_service) or the responder cannot take it; the error is the platform's text.
    virtual Result<void> register_service(const MdnsServiceSpec& service) = 0;
};

struct MdnsAddress {
    enum class Family { V4, V6 };
    Family family = Family::V4;
    std::string text;                          // the standard text form, without any zone: "192.168.1.5", "fe80::1"
    std::uint32_t scope = 0;                   // IPv6: the interface index for a scoped (link-local) address, else 0
    std::string interface;                     // the name of the interface it was seen on, when known
    [[nodiscard]] bool is_link_local() const;  // 169.254.0.0/16 or fe80::/10
    friend bool operator==(const MdnsAddress&, const MdnsAddress&) = default;
};

struct MdnsResolvedService {
    std::string instance;   // unescaped
    std::string host_name;  // the SRV record's target, in full with the final dot: "hub.local."
    std::uint16_t port = 0;
    std::vector<MdnsAddress> addresses;  // in no particular order; may be empty
    friend bool operator==(const MdnsResolvedService&, const MdnsResolvedService&) = default;
};

struct MdnsBrowseEvent {
    enum class Kind { SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped };
    Kind kind = Kind::SearchStarted;
    std::string instance;                         // Found, Resolved and Removed
    std::optional<MdnsResolvedService> resolved;  // Resolved only
};

// A running browse of one service type; it stops when destroyed.
class MdnsBrowse {
public:
    virtual ~MdnsBrowse() = default;
    // The next event, waiting at most `wait` for one (an event already queued is returned at once). None when no
    // event came in time or the browse has ended. A platform whose search is still under way by its own account
    // (a first query round or a resolution still open) reports SearchStarted when the wait ends quietly.
    virtual std::optional<MdnsBrowseEvent> next_event(std::chrono::milliseconds wait) = 0;
};

class MdnsQuerier {
public:
    virtual ~MdnsQuerier() = default;
    // Starts browsing a type ("_name._tcp.local."); every service found is resolved, each resolution reported.
    virtual Result<std::unique_ptr<MdnsBrowse>> browse(std::string_view type) = 0;
    // Asks the querier to stop without waiting for it; browses end.
    virtual void shutdown() = 0;
};

// The platform's mDNS facility.
class Mdns {
public:
    virtual ~Mdns() = default;
    // Fails when there is no responder to talk to (on Linux: no avahi-daemon on the system bus).
    virtual Result<std::unique_ptr<MdnsResponder>> start_responder() = 0;
    virtual Result<std::unique_ptr<MdnsQuerier>> start_querier() = 0;
};

// A facility without a responder or querier: every start fails with "this application has no mDNS facility".
Mdns& no_mdns();

}  // namespace ostrel::framework
