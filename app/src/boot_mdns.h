#pragma once
// A server's hub announced on the local network over mDNS, so that new clients find it in their first-run window.
// The announcement is optional: every failure is one warning and the boot goes on. The responder of the first
// successful announcement is kept until the process ends; nothing withdraws the service before that.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "framework/app.h"
#include "framework/mdns.h"

namespace ostrel {

inline constexpr const char* kHubServiceType = "_keeltwo._tcp.local.";

// A slot that keeps the first responder put into it; later ones are released instead.
class MdnsResponderSlot {
public:
    // True when `responder` was kept; false when the slot was already full (then `responder` is released).
    bool fill(std::unique_ptr<framework::MdnsResponder> responder);
    [[nodiscard]] bool filled() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<framework::MdnsResponder> responder_;
};

// The process-wide slot of the hub's responder.
MdnsResponderSlot& hub_mdns_responder_slot();

// "Keel-Bay@{host name}" ("server" without one) and "{host name}.local." ("hub-server" without one; a name that
// already ends in ".local" only gains the final dot). Each reads the host name itself.
using HostNameReader = std::function<Result<std::string>()>;
std::string hub_instance_name(const HostNameReader& read_host_name);
std::string hub_host_name(const HostNameReader& read_host_name);

// Announces the hub on `port`; logs its own success or failure and returns nothing. Runs on the caller's thread.
void advertise_hub_mdns(framework::Mdns& mdns, std::uint16_t port);
void advertise_hub_mdns(const framework::AppHandle& app, std::uint16_t port);
// The same with the slot and the host name reader given (tests).
void advertise_hub_mdns(framework::Mdns& mdns, std::uint16_t port, MdnsResponderSlot& slot,
                        const HostNameReader& read_host_name);

}  // namespace ostrel
