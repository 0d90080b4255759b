#include "boot/mdns_announcement.h"

#include <utility>

#include <fmt/format.h>

#include "base/hostname.h"
#include "base/log.h"

namespace ostrel {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return log::get("keel_bay_v2::boot");
}

// A DNS label, and so an instance name, holds at most 63 bytes.
constexpr std::size_t kMaxLabelBytes = 63;

void warn_failed(const std::string& error) {
    logger()->warn("mDNS advertise failed (non-fatal): {}", error);
}

}  // namespace

bool MdnsResponderSlot::claim() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return !claimed_ || responder_ != nullptr; });
    if (responder_) return false;
    claimed_ = true;
    return true;
}

void MdnsResponderSlot::fill(std::unique_ptr<framework::MdnsResponder> responder) {
    {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    settled_.notify_all();
}

void MdnsResponderSlot::abandon() {
    {
        std::lock_guard lock(mutex_);
        claimed_ = false;
    }
    settled_.notify_all();
}

bool MdnsResponderSlot::filled() const {
    std::lock_guard lock(mutex_);
    return responder_ != nullptr;
}

MdnsResponderSlot& hub_mdns_responder_slot() {
    static MdnsResponderSlot slot;
    return slot;
}

std::string hub_instance_name(const HostNameReader& read_host_name) {
    std::string name = fmt::format("Keel-Bay@{}", read_host_name().value_or("server"));
    if (name.size() <= kMaxLabelBytes) return name;
    // A longer name is refused by the responder, and the hub would never be found: keep what fits, without
    // splitting a character (the byte after the cut must not continue one).
    std::size_t end = kMaxLabelBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) --end;
    name.resize(end);
    return name;
}

std::string hub_host_name(const HostNameReader& read_host_name) {
    const std::string name = read_host_name().value_or("hub-server");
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
    if (!responder) return warn_failed(responder.error().full_text());
    framework::MdnsServiceSpec service{
        .instance = instance,
        .type = kHubServiceType,
        .host = hub_host_name(read_host_name),
        .port = port,
        // A conflict found on the network later, or the daemon going away, is a failure of the same announcement.
        .on_failure = warn_failed,
    };
    if (auto valid = (*responder)->check_service(service); !valid) return warn_failed(valid.error().full_text());
    if (!slot.claim()) {
        // This process announces the hub already, and this responder would only be released: handing it the same
        // names would make the daemon refuse them as a local collision, or, released at once, send goodbyes for
        // the records the first responder still announces.
        logger()->info("advertising {} on the local network (mDNS)", instance);
        return;
    }
    if (auto registered = (*responder)->register_service(service); !registered) {
        slot.abandon();
        return warn_failed(registered.error().full_text());
    }
    logger()->info("advertising {} on the local network (mDNS)", instance);
    slot.fill(std::move(*responder));
}

}  // namespace ostrel
