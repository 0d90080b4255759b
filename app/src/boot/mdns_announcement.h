#pragma once
// A server's hub announced on the local network over mDNS, so that new clients find it in their first-run window.
// The announcement is optional: every failure is one warning and the boot goes on. The responder of the first
// successful announcement is kept until the process ends; nothing withdraws the service before that.

#include <condition_variable>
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

// A slot that keeps the first responder put into it; later ones are released instead. A caller claims the slot
// before it hands its service to the responder: only the caller holding the claim goes on to announce, and the
// claim ends with fill() (kept) or abandon() (the announcement failed; a later caller may claim).
class MdnsResponderSlot {
public:
    // True when the caller now holds the claim; false when the slot is already filled. While another caller holds
    // the claim, waits for its outcome.
    bool claim();
    // The claim's announcement succeeded: the slot keeps `responder` until it is destroyed.
    void fill(std::unique_ptr<framework::MdnsResponder> responder);
    // The claim's announcement failed: the slot stays empty.
    void abandon();
    [[nodiscard]] bool filled() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable settled_;
    bool claimed_ = false;
    std::unique_ptr<framework::MdnsResponder> responder_;
};

// The process-wide slot of the hub's responder.
MdnsResponderSlot& hub_mdns_responder_slot();

// "Keel-Bay@{host name}" ("server" without one), cut to the longest prefix that is still one DNS label (63 bytes)
// and ends at a whole UTF-8 character; and "{host name}.local." ("hub-server" without one; a name that already
// ends in ".local" only gains the final dot). Each reads the host name itself.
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
