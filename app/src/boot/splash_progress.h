#pragma once
// Boot progress for the splash window: the stage a boot has reached, sent to every page as "boot://progress",
// and the removal of the splash window once the main windows take over.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/app.h"

namespace ostrel {

// The stages in the order a boot reaches them. The splash page maps the names to its progress bar.
enum class BootStage : std::uint8_t { Services = 0, Database = 1, Api = 2, Workspace = 3, Ready = 4 };

// The one name of a stage, used both on the wire and in the log: "services", "database", "api", ...
std::string_view boot_stage_name(BootStage stage);

inline constexpr std::string_view kBootProgressEvent = "boot://progress";

// The payloads as the exact compact JSON text sent to the pages.
// {"stage":"services"}
std::string boot_progress_payload(BootStage stage);
// {"error":"Startup failed — <every message of the chain joined by \": \">"}
std::string boot_failure_payload(const ChainedError& error);

// Tells every page (and native listener) the stage, then logs "boot stage → {name}". A failed emit is dropped:
// the splash is a courtesy, never a reason for the boot to stop.
void emit_boot_stage(const framework::AppHandle& app, BootStage stage);

// Sends the failure form to every page; a failed emit is dropped. The caller logs the failure itself.
void emit_boot_failure(const framework::AppHandle& app, const ChainedError& error);

// Destroys the "splash" window at once, if there is one. A destroy is no close request, so the window-event
// handler is not asked. Errors are dropped.
void close_splash_window(const framework::AppHandle& app);

}  // namespace ostrel
