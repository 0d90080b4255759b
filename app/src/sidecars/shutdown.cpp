#include "sidecars/shutdown.h"

#include "sidecars/manager.h"
#include "sidecars/start_gate.h"

namespace ostrel {

bool stop_sidecars(const framework::AppHandle& app) {
    // Every stop is on the way out: a boot still running must not start anything after it.
    close_service_starts(app);
    return sidecars::stop_sidecars(app.try_state<sidecars::SidecarManagerSlot>());
}

}  // namespace ostrel
