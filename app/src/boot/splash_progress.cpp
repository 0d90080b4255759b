/*
 * Turns boot stages and boot failures into JSON payloads sent on the boot progress event for the
 * splash window, and logs each stage. It closes the splash by destroying the window labelled
 * "splash". A stage gives {"stage":"api"}; a failure gives {"error":"Startup failed — …"}.
 */
#include "boot/splash_progress.h"

#include <string>

#include "base/log.h"

namespace ostrel {

std::string_view boot_stage_name(BootStage stage) {
    switch (stage) {
        case BootStage::Services:
            return "services";
        case BootStage::Database:
            return "database";
        case BootStage::Api:
            return "api";
        case BootStage::Workspace:
            return "workspace";
        case BootStage::Ready:
            return "ready";
    }
    // Reached only for a value outside the enumerators, such as a cast integer.
    return "unknown";
}

std::string boot_progress_payload(BootStage stage) {
    // The stage names hold no characters that need escaping, so formatting them straight in gives
    // valid JSON; the doubled braces are fmt escapes.
    return fmt::format(R"({{"stage":"{}"}})", boot_stage_name(stage));
}

// The message goes through a JSON dump, so quotes and control characters in the error text are
// escaped.
std::string boot_failure_payload(const ChainedError& error) {
    // Bytes of a tool's output that are not UTF-8 are replaced, so that the splash always gets the failure.
    const auto message = nlohmann::json("Startup failed — " + error.full_text())
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format(R"({{"error":{}}})", message);
}

// The emit result is discarded, so the stage is logged even when no listener gets it.
void emit_boot_stage(const framework::AppHandle& app, BootStage stage) {
    (void)app.emit(std::string(kBootProgressEvent), framework::JsonText(boot_progress_payload(stage)));
    log::get("keel_bay_v2::splash")->info("boot stage → {}", boot_stage_name(stage));
}

void emit_boot_failure(const framework::AppHandle& app, const ChainedError& error) {
    (void)app.emit(std::string(kBootProgressEvent), framework::JsonText(boot_failure_payload(error)));
}

void close_splash_window(const framework::AppHandle& app) {
    // Does nothing when no splash window exists, for example on a second call.
    if (auto splash = app.get_window("splash")) {
        (void)splash->destroy();
    }
}

}  // namespace ostrel
