#pragma once
// One running instance of an application: the way a later launch reaches the instance that already runs and asks
// it to come forward (on Linux the session bus, as GApplication does; on macOS the system's own launch services).
//
// The channel only carries the request. Deciding which launch is the running instance is the application's job
// (a lock, say): a channel that answers "nobody is listening" proves nothing about whether an instance runs.

#include <chrono>
#include <functional>

#include "base/error.h"

namespace ostrel::framework {

enum class ActivationAnswer {
    activated,         // the running instance handled the request before answering
    nobody_listening,  // no instance answers on the channel, yet or any more
};

class InstanceChannel {
public:
    virtual ~InstanceChannel() = default;

    // In the running instance, on the main thread with the loop running: from now on each request of a later
    // launch runs `on_activate` on the main thread, and the launch is answered once it has returned. Fails when
    // the channel cannot be claimed (no session bus, say); the application then runs without it.
    virtual Result<void> listen(std::function<void()> on_activate) = 0;

    // In a later launch, on any thread and without a loop: asks the running instance to come forward and waits for
    // its answer, at most `timeout`. An error: this launch has no way at all to reach an instance.
    virtual Result<ActivationAnswer> activate_running(std::chrono::milliseconds timeout) = 0;
};

}  // namespace ostrel::framework
