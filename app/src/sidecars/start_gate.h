#pragma once
// The gate through which every bring-up phase that starts services must pass. A stop of the services for the
// application's exit closes it for good, so that a boot still running cannot start a service after that stop
// (the process is about to end and nothing would stop it again).

#include <atomic>

#include "framework/app.h"

namespace ostrel {

struct ServiceStartGate {
    std::atomic<bool> closed{false};
};

// The application's gate, registered on first use by whoever comes first.
inline ServiceStartGate& service_start_gate(const framework::AppHandle& app) {
    app.state().emplace<ServiceStartGate>();
    return *app.try_state<ServiceStartGate>();
}

inline void close_service_starts(const framework::AppHandle& app) {
    service_start_gate(app).closed.store(true);
}

inline bool service_starts_closed(const framework::AppHandle& app) {
    return service_start_gate(app).closed.load();
}

}  // namespace ostrel
