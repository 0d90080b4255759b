// avahi-daemon through Avahi's native client library. The native API reports each resolution with its address
// and the interface it was seen on directly, which the DNS-SD compatibility layer would make us look up again.
//
// Every connection runs Avahi's threaded event loop. Avahi calls back on that loop's thread with the loop's lock
// held; every call into Avahi from another thread takes that lock first.

#include "framework/gtk/avahi_mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/mdns_event_queue.h"

namespace ostrel::framework::gtk {
namespace {

// "_name._tcp.local." -> service type "_name._tcp" and domain "local" (none: Avahi's default domain).
struct TypeAndDomain {
    std::string type;
    std::string domain;
};

TypeAndDomain split_service_type(std::string_view full) {
    while (full.ends_with('.')) full.remove_suffix(1);
    std::size_t dots = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
        if (full[i] == '.' && ++dots == 2) {
            return {std::string(full.substr(0, i)), std::string(full.substr(i + 1))};
        }
    }
    return {std::string(full), ""};
}

// Avahi writes host names without the root's final dot ("hub.local"); the rest of the system, like DNS, gives
// them in full ("hub.local.").
std::string fully_qualified(const char* host_name) {
    std::string name = host_name != nullptr ? host_name : "";
    if (!name.empty() && !name.ends_with('.')) name += '.';
    return name;
}

const char* domain_or_default(const std::string& domain) {
    return domain.empty() ? nullptr : domain.c_str();
}

// One connection to the daemon with its event loop. Owners hold it by shared pointer, so that what they created
// inside it is freed before the connection itself goes.
class Connection {
public:
    static Result<std::shared_ptr<Connection>> open() {
        auto connection = std::shared_ptr<Connection>(new Connection());
        connection->poll_ = avahi_threaded_poll_new();
        if (connection->poll_ == nullptr) return fail("cannot create the mDNS event loop");
        int error = 0;
        connection->client_ = avahi_client_new(avahi_threaded_poll_get(connection->poll_), AvahiClientFlags(0),
                                               &Connection::on_client_state, connection.get(), &error);
        if (connection->client_ == nullptr) return fail(avahi_strerror(error));
        if (avahi_threaded_poll_start(connection->poll_) < 0) return fail("cannot start the mDNS event loop");
        return connection;
    }

    ~Connection() {
        if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
        if (client_ != nullptr) avahi_client_free(client_);
        if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] AvahiClient* client() const { return client_; }
    [[nodiscard]] std::string last_error() const { return avahi_strerror(avahi_client_errno(client_)); }

    // Runs `work` with the loop's lock held (never from the loop's own thread: its callbacks hold it already).
    template <typename F>
    auto locked(F work) {
        avahi_threaded_poll_lock(poll_);
        struct Unlock {
            AvahiThreadedPoll* poll;
            ~Unlock() { avahi_threaded_poll_unlock(poll); }
        } unlock{poll_};
        return work();
    }

    // Called on the loop's thread when the connection to the daemon fails for good. Set under the lock.
    void set_on_failure(std::function<void(const std::string&)> on_failure) {
        locked([&] { on_failure_ = std::move(on_failure); });
    }

private:
    Connection() = default;

    static void on_client_state(AvahiClient* client, AvahiClientState state, void* user) {
        auto* self = static_cast<Connection*>(user);
        if (state == AVAHI_CLIENT_FAILURE && self->on_failure_) {
            self->on_failure_(avahi_strerror(avahi_client_errno(client)));
        }
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::function<void(const std::string&)> on_failure_;
};

// ---- responder --------------------------------------------------------------------------------------------

class AvahiResponder final : public MdnsResponder {
public:
    explicit AvahiResponder(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
        connection_->set_on_failure([this](const std::string& error) {
            for (const auto& group : groups_) {
                if (group->service.on_failure) group->service.on_failure(error);
            }
        });
    }

    ~AvahiResponder() override {
        connection_->set_on_failure({});
        connection_->locked([&] {
            for (const auto& group : groups_) avahi_entry_group_free(group->group);
        });
    }

    [[nodiscard]] Result<void> check_service(const MdnsServiceSpec& service) const override {
        // The daemon's own checks of a service it is asked to publish.
        const TypeAndDomain type = split_service_type(service.type);
        if (avahi_is_valid_service_name(service.instance.c_str()) == 0) {
            return fail(avahi_strerror(AVAHI_ERR_INVALID_SERVICE_NAME));
        }
        if (avahi_is_valid_service_type_strict(type.type.c_str()) == 0) {
            return fail(avahi_strerror(AVAHI_ERR_INVALID_SERVICE_TYPE));
        }
        if (!type.domain.empty() && avahi_is_valid_domain_name(type.domain.c_str()) == 0) {
            return fail(avahi_strerror(AVAHI_ERR_INVALID_DOMAIN_NAME));
        }
        if (avahi_is_valid_fqdn(service.host.c_str()) == 0) return fail(avahi_strerror(AVAHI_ERR_INVALID_HOST_NAME));
        return {};
    }

    Result<void> register_service(const MdnsServiceSpec& service) override {
        TRY(check_service(service));
        const TypeAndDomain type = split_service_type(service.type);
        return connection_->locked([&]() -> Result<void> {
            auto entry = std::make_unique<Group>();
            entry->service = service;
            entry->group = avahi_entry_group_new(connection_->client(), &AvahiResponder::on_group_state, entry.get());
            if (entry->group == nullptr) return fail(connection_->last_error());
            const int added = avahi_entry_group_add_service(
                entry->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), service.instance.c_str(),
                type.type.c_str(), domain_or_default(type.domain), service.host.c_str(), service.port, nullptr);
            if (added < 0) {
                avahi_entry_group_free(entry->group);
                return fail(avahi_strerror(added));
            }
            if (const int committed = avahi_entry_group_commit(entry->group); committed < 0) {
                avahi_entry_group_free(entry->group);
                return fail(avahi_strerror(committed));
            }
            groups_.push_back(std::move(entry));
            return {};
        });
    }

private:
    struct Group {
        AvahiEntryGroup* group = nullptr;
        MdnsServiceSpec service;
    };

    static void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user) {
        const auto* entry = static_cast<Group*>(user);
        if (!entry->service.on_failure) return;
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            entry->service.on_failure(avahi_strerror(AVAHI_ERR_COLLISION));
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            entry->service.on_failure(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        }
    }

    std::shared_ptr<Connection> connection_;
    std::vector<std::unique_ptr<Group>> groups_;  // touched under the loop's lock
};

// ---- querier ----------------------------------------------------------------------------------------------

MdnsAddress address_of(const AvahiAddress& address, AvahiIfIndex interface) {
    std::array<char, AVAHI_ADDRESS_STR_MAX> text{};
    avahi_address_snprint(text.data(), text.size(), &address);
    MdnsAddress out;
    out.family = address.proto == AVAHI_PROTO_INET6 ? MdnsAddress::Family::V6 : MdnsAddress::Family::V4;
    out.text = text.data();
    std::array<char, IF_NAMESIZE> name{};
    if (interface >= 0 && if_indextoname(static_cast<unsigned>(interface), name.data()) != nullptr) {
        out.interface = name.data();
    }
    if (out.family == MdnsAddress::Family::V6 && out.is_link_local() && interface >= 0) {
        out.scope = static_cast<std::uint32_t>(interface);
    }
    return out;
}

class AvahiBrowse final : public MdnsBrowse {
public:
    AvahiBrowse(std::shared_ptr<Connection> connection, TypeAndDomain type)
        : connection_(std::move(connection)), type_(std::move(type)) {}

    ~AvahiBrowse() override {
        connection_->locked([&] {
            for (AvahiServiceResolver* resolver : resolvers_) avahi_service_resolver_free(resolver);
            if (browser_ != nullptr) avahi_service_browser_free(browser_);
        });
    }

    Result<void> start() {
        return connection_->locked([&]() -> Result<void> {
            browser_ = avahi_service_browser_new(connection_->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 type_.type.c_str(), domain_or_default(type_.domain),
                                                 AvahiLookupFlags(0), &AvahiBrowse::on_browse, this);
            if (browser_ == nullptr) return fail(connection_->last_error());
            push(searching());
            return {};
        });
    }

    std::optional<MdnsBrowseEvent> next_event(std::chrono::milliseconds wait) override {
        return events_.next(wait, [&]() -> std::optional<MdnsBrowseEvent> {
            // Quiet, but Avahi has said that it is still searching: its first round is open, or a resolution it
            // started has not answered yet. Reported as the search going on, so that a caller who stops at a
            // quiet gap waits for the answers Avahi is still expecting.
            if (first_round_open_ || open_resolutions_ > 0) return searching();
            return std::nullopt;
        });
    }

private:
    static MdnsBrowseEvent searching() {
        return {.kind = MdnsBrowseEvent::Kind::SearchStarted, .instance = {}, .resolved = {}};
    }

    // Queues `event`, applying `update` to the search's state in the same step (see MdnsEventQueue::push).
    template <typename Update>
    void push(MdnsBrowseEvent event, Update update) {
        events_.push(std::move(event), update);
    }
    void push(MdnsBrowseEvent event) { events_.push(std::move(event)); }

    static void on_browse(AvahiServiceBrowser* /*browser*/, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                          AvahiLookupResultFlags /*flags*/, void* user) {
        auto* self = static_cast<AvahiBrowse*>(user);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                // Seen over IPv4, the service is resolved to an IPv4 address. Seen over IPv6, to any family:
                // Avahi reports the first address it learns, an IPv4 one when it knows both. (Any family for
                // both would let an IPv6 link-local address, learnt first, stand in for the IPv4 one, and a
                // link-local address makes no hub address.)
                const AvahiProtocol address_family =
                    protocol == AVAHI_PROTO_INET ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC;
                AvahiServiceResolver* resolver =
                    avahi_service_resolver_new(self->connection_->client(), interface, protocol, name, type, domain,
                                               address_family, AvahiLookupFlags(0), &AvahiBrowse::on_resolve, self);
                if (resolver != nullptr) self->resolvers_.push_back(resolver);
                self->push({.kind = MdnsBrowseEvent::Kind::ServiceFound, .instance = name, .resolved = {}}, [&] {
                    if (resolver != nullptr) ++self->open_resolutions_;
                });
                break;
            }
            case AVAHI_BROWSER_REMOVE:
                self->push({.kind = MdnsBrowseEvent::Kind::ServiceRemoved, .instance = name, .resolved = {}});
                break;
            case AVAHI_BROWSER_FAILURE:
                self->push({.kind = MdnsBrowseEvent::Kind::SearchStopped, .instance = {}, .resolved = {}});
                // Queued events are still handed out, then none.
                self->events_.end();
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                // What the daemon already knew has been reported; its query goes out to the network now.
                self->push(searching());
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW:
                // Avahi's first round is over: the answers to its first query are in, and later ones are
                // announcements and the answers to its repeated queries.
                self->push(searching(), [&] { self->first_round_open_ = false; });
                break;
        }
    }

    static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol /*protocol*/,
                           AvahiResolverEvent event, const char* name, const char* /*type*/, const char* /*domain*/,
                           const char* host_name, const AvahiAddress* address, uint16_t port, AvahiStringList* /*txt*/,
                           AvahiLookupResultFlags /*flags*/, void* user) {
        auto* self = static_cast<AvahiBrowse*>(user);
        const auto resolution_closed = [self] { --self->open_resolutions_; };
        if (event == AVAHI_RESOLVER_FOUND) {
            MdnsResolvedService service;
            service.instance = name;
            service.host_name = fully_qualified(host_name);
            service.port = port;
            if (address != nullptr) service.addresses.push_back(address_of(*address, interface));
            self->push(
                {.kind = MdnsBrowseEvent::Kind::ServiceResolved, .instance = name, .resolved = std::move(service)},
                resolution_closed);
        } else {
            // The resolution gave up (timed out): for this search the service is gone again.
            self->push({.kind = MdnsBrowseEvent::Kind::ServiceRemoved, .instance = name, .resolved = {}},
                       resolution_closed);
        }
        // One answer per resolver: found or failed, it is done either way.
        std::erase(self->resolvers_, resolver);
        avahi_service_resolver_free(resolver);
    }

    std::shared_ptr<Connection> connection_;
    TypeAndDomain type_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::vector<AvahiServiceResolver*> resolvers_;  // touched under the loop's lock

    MdnsEventQueue events_;
    bool first_round_open_ = true;  // until Avahi says "all for now"; under the queue's lock
    int open_resolutions_ = 0;      // resolvers started and not yet answered; under the queue's lock
};

class AvahiQuerier final : public MdnsQuerier {
public:
    explicit AvahiQuerier(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    Result<std::unique_ptr<MdnsBrowse>> browse(std::string_view type) override {
        auto browse = std::make_unique<AvahiBrowse>(connection_, split_service_type(type));
        TRY(browse->start());
        return browse;
    }

    void shutdown() override {
        // The connection and its loop go when the last browse and the querier are gone; nothing to wait for.
    }

private:
    std::shared_ptr<Connection> connection_;
};

class AvahiMdns final : public Mdns {
public:
    Result<std::unique_ptr<MdnsResponder>> start_responder() override {
        auto connection = TRY(Connection::open());
        return std::make_unique<AvahiResponder>(std::move(connection));
    }
    Result<std::unique_ptr<MdnsQuerier>> start_querier() override {
        auto connection = TRY(Connection::open());
        return std::make_unique<AvahiQuerier>(std::move(connection));
    }
};

}  // namespace

std::shared_ptr<Mdns> make_avahi_mdns() {
    return std::make_shared<AvahiMdns>();
}

}  // namespace ostrel::framework::gtk
