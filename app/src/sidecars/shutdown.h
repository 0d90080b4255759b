#pragma once
// The one way the application stops its local services: at exit, before an update's restart, after a failed boot
// and when the first run starts over. Every such stop is on the way out, so it also closes the service-start gate.

#include "framework/app.h"

namespace ostrel {

// Stops the local services if a manager is installed in the sidecar slot; true when one was. No slot registered
// yet, or an empty slot: false without a log line. A poisoned slot: an error line and false.
bool stop_sidecars(const framework::AppHandle& app);

}  // namespace ostrel
