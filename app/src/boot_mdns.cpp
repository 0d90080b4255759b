/*
 * Announces the hub over mDNS. The host name reader gives the instance and host names, a responder
 * is started and the service is registered on the given port. On success the responder goes into a
 * slot that keeps the first one. Every failure, including one reported later through the service's
 * on_failure callback, becomes a single warning through warn_failed. The two short overloads reach
 * the full one with the process-wide slot and the system host name.
 */
#include "boot_mdns.h"

#include <utility>

#include <fmt/format.h>

#include "base/hostname.h"
#include "base/log.h"

namespace ostrel {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get("keel_bay_v2::boot");
}

void warn_failed(const std::string& error) {
    logger()->warn("mDNS advertise failed (non-fatal): {}", error);
}

}  // namespace

bool MdnsResponderSlot::fill(std::unique_ptr<framework::MdnsResponder> responder) {
    // Declared before the lock, so a rejected responder is destroyed only after the lock_guard has
    // released the mutex, and its teardown never runs while the slot is locked.
    std::unique_ptr<framework::MdnsResponder> released;
    std::lock_guard lock(mutex_);
    if (responder_) {
        released = std::move(responder);
        return false;
    }
    responder_ = std::move(responder);
    return true;
}

bool MdnsResponderSlot::filled() const {
    std::lock_guard lock(mutex_);
    return responder_ != nullptr;
}

MdnsResponderSlot& hub_mdns_responder_slot() {
    // A function-local static is initialised once, even across threads, and lives until the
    // process ends, so the kept responder is never released before that.
    static MdnsResponderSlot slot;
    return slot;
}

std::string hub_instance_name(const HostNameReader& read_host_name) {
    return fmt::format("Keel-Bay@{}", read_host_name().value_or("server"));
}

std::string hub_host_name(const HostNameReader& read_host_name) {
    const std::string name = read_host_name().value_or("hub-server");
    // For example, "office-mac.local" becomes "office-mac.local.", "office-mac" becomes
    // "office-mac.local.", and a failed read gives "hub-server.local.".
    if (name.ends_with(".local")) return name + ".";
    return fmt::format("{}.local.", name);
}

void advertise_hub_mdns(framework::Mdns& mdns, std::uint16_t port) {
    advertise_hub_mdns(mdns, port, hub_mdns_responder_slot(), [] { return host_name(); });
}

void advertise_hub_mdns(const framework::AppHandle& app, std::uint16_t port) {
    advertise_hub_mdns(app.mdns(), port);
}

void advertise_hub_mdns(framework::Mdns& mdns, std::uint16_t port, MdnsResponderSlot& slot,
                        const HostNameReader& read_host_name) {
    const std::string instance = hub_instance_name(read_host_name);
    auto responder = mdns.start_responder();
    // A responder that cannot start ends the announcement here: nothing is registered and the slot
    // stays as it was.
    if (!responder) return warn_failed(responder.error().full_text());
    framework::MdnsServiceSpec service{
        .instance = instance,
        .type = kHubServiceType,
        .host = hub_host_name(read_host_name),
        .port = port,
        // A conflict found on the network later, or the daemon going away, is a failure of the same announcement.
        .on_failure = warn_failed,
    };
    if (auto registered = (*responder)->register_service(service); !registered) {
        return warn_failed(registered.error().full_text());
    }
    logger()->info("advertising {} on the local network (mDNS)", instance);
    // The result of fill is ignored: on a second successful announcement the new responder is
    // released and the first one stays.
    slot.fill(std::move(*responder));
}

}  // namespace ostrel
