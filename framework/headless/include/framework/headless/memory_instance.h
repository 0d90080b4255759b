#pragma once
// An in-memory session bus for instance channels, for tests: channels made by one MemoryInstanceBus with the same
// id reach each other, as two launches of an application reach each other over the session bus. A test can also
// take the bus away, as in a session that has none.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/instance.h"

namespace ostrel::framework::headless {

class MemoryInstanceBus final : public std::enable_shared_from_this<MemoryInstanceBus> {
public:
    // A channel for `id`. Its listen() claims the id (a second listener of one id fails); activate_running() calls
    // the listener's handler and answers when it has returned (the time-out is not needed: the call is direct).
    std::unique_ptr<InstanceChannel> channel(std::string id);

    // Every call of every channel fails with `error` from now on; none: the bus is back.
    void set_unavailable(std::optional<std::string> error);

private:
    friend class MemoryInstanceChannel;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<std::function<void()>>> listeners_;
    std::optional<std::string> unavailable_;
};

}  // namespace ostrel::framework::headless
