/*
 * Keeps single-instance channels in process memory. Every channel made by
 * MemoryInstanceBus::channel shares the bus, and listen stores the callback under the channel's id
 * in the bus's listener map. A later activate_running on any channel with that id looks the
 * callback up and calls it. set_unavailable makes both calls fail with its text until it is
 * cleared, and the bus mutex guards the map and that text.
 */
#include "framework/headless/memory_instance.h"

#include <utility>

namespace ostrel::framework::headless {

class MemoryInstanceChannel final : public InstanceChannel {
public:
    MemoryInstanceChannel(std::shared_ptr<MemoryInstanceBus> bus, std::string id)
        : bus_(std::move(bus)), id_(std::move(id)) {}

    // Only the channel whose listen succeeded erases the entry, so destroying a channel that never
    // listened leaves another channel's listener for the same id in place.
    ~MemoryInstanceChannel() override {
        if (!listening_) return;
        std::lock_guard lock(bus_->mutex_);
        bus_->listeners_.erase(id_);
    }

    Result<void> listen(std::function<void()> on_activate) override {
        std::lock_guard lock(bus_->mutex_);
        if (bus_->unavailable_) return fail(*bus_->unavailable_);
        // A second listen on an id already held fails, even when it is a repeat call on the same
        // channel.
        if (bus_->listeners_.contains(id_)) return failf("another process owns {} on the session bus", id_);
        // Held by shared_ptr so that activate_running can copy it out, unlock, and still call it
        // safely if the owner is destroyed meanwhile.
        bus_->listeners_[id_] = std::make_shared<std::function<void()>>(std::move(on_activate));
        listening_ = true;
        return {};
    }

    Result<ActivationAnswer> activate_running(std::chrono::milliseconds /*timeout*/) override {
        std::shared_ptr<std::function<void()>> listener;
        {
            std::lock_guard lock(bus_->mutex_);
            if (bus_->unavailable_) return fail(*bus_->unavailable_);
            auto found = bus_->listeners_.find(id_);
            if (found == bus_->listeners_.end()) return ActivationAnswer::nobody_listening;
            listener = found->second;
        }
        (*listener)();
        return ActivationAnswer::activated;
    }

private:
    std::shared_ptr<MemoryInstanceBus> bus_;
    std::string id_;
    bool listening_ = false;
};

std::unique_ptr<InstanceChannel> MemoryInstanceBus::channel(std::string id) {
    // shared_from_this requires the bus to be owned by a std::shared_ptr already; each channel
    // then keeps the bus alive.
    return std::make_unique<MemoryInstanceChannel>(shared_from_this(), std::move(id));
}

void MemoryInstanceBus::set_unavailable(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    unavailable_ = std::move(error);
}

}  // namespace ostrel::framework::headless
