#include "sidecars/health.h"

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace ostrel::sidecars {

namespace {

// dump(-1) yields one quoted, escaped JSON string with no indentation; the replace handler puts
// U+FFFD in place of invalid UTF-8 bytes.
std::string json_string(const std::string& text) {
    // Invalid UTF-8 (a detail quoting a tool's bytes) is replaced rather than allowed to throw.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<SidecarHealth> sidecar_health_entries(const SidecarList& list) {
    std::vector<SidecarHealth> entries;
    for (const auto& record : list) {
        auto guard = record->lock();
        if (guard.poisoned()) {
            continue;
        }
        entries.push_back(SidecarHealth{std::string(kind_name(guard->kind)), guard->state, guard->detail});
    }
    return entries;
}

std::string sidecar_health_json(const std::vector<SidecarHealth>& entries) {
    std::string json = "[";
    for (const auto& entry : entries) {
        // The text is "[" alone only before the first entry, so each later entry is preceded by a
        // comma.
        if (json.size() > 1) json += ',';
        json += fmt::format(R"({{"kind":{},"state":"{}","detail":{}}})", json_string(entry.kind),
                            state_text(entry.state), json_string(entry.detail));
    }
    json += ']';
    return json;
}

void emit_sidecar_health(const EventEmitter& emit, const SidecarList& list) {
    auto entries = sidecar_health_entries(list);
    auto logger = log::get("keel_bay_v2::sidecars");
    for (const auto& entry : entries) {
        // Running records are not logged; only NotStarted and Failed are.
        if (entry.state == SidecarState::NotStarted) {
            logger->warn("sidecar {} not started: {}", entry.kind, entry.detail);
        } else if (entry.state == SidecarState::Failed) {
            logger->error("sidecar {} FAILED: {}", entry.kind, entry.detail);
        }
    }
    if (emit) {
        // Any exception from the emitter is swallowed, so a failed event never interrupts the
        // caller.
        try {
            emit("sidecar://health", sidecar_health_json(entries));
        } catch (...) {
            // A failure to send the event is of no consequence to the services.
        }
    }
}

EventEmitter app_event_emitter(framework::AppHandle app) {
    return [app = std::move(app)](std::string_view event, std::string_view payload_json) {
        // A failed send is only logged at debug level; nothing is passed back to the caller.
        if (auto sent = app.emit(std::string(event), framework::JsonText(payload_json)); !sent) {
            log::get("keel_bay_v2::sidecars")->debug("event not sent: {}", sent.error().full_text());
        }
    };
}

}  // namespace ostrel::sidecars
