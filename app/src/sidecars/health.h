#pragma once
// Health entries of the sidecars, their JSON form, and the "sidecar://health" event.

#include <string>
#include <vector>

#include "framework/app.h"
#include "sidecars/manager.h"
#include "sidecars/sidecar.h"

namespace ostrel::sidecars {

struct SidecarHealth {
    std::string kind;
    SidecarState state = SidecarState::Running;
    std::string detail;
};

// One entry per record in list order; a record whose lock is poisoned is left out.
std::vector<SidecarHealth> sidecar_health_entries(const SidecarList& list);

// Compact JSON array of {"kind","state","detail"} objects, keys in that order; "[]" for no entries.
std::string sidecar_health_json(const std::vector<SidecarHealth>& entries);

// Logs the records that are not running and sends "sidecar://health" with the health JSON.
void emit_sidecar_health(const EventEmitter& emit, const SidecarList& list);

// The emitter a manager is given in the application: sends the payload text to the pages byte for byte, so the
// entries keep their key order. A payload that is not one JSON value is dropped with a debug line.
EventEmitter app_event_emitter(framework::AppHandle app);

}  // namespace ostrel::sidecars
