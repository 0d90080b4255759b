#include "shell/window_frames.h"

#include <cmath>
#include <vector>

#include "base/log.h"

namespace ostrel {
namespace {

auto logger() {
    return log::get("keel_bay_v2::window_state");
}

std::vector<MonitorFrame> current_monitor_frames(const framework::AppHandle& app) {
    std::vector<MonitorFrame> frames;
    auto monitors = app.available_monitors();
    if (!monitors) return frames;  // a failed query: no monitor qualifies
    for (const auto& monitor : *monitors) {
        frames.push_back(logical_monitor_frame(monitor.position.x, monitor.position.y, monitor.size.width,
                                               monitor.size.height, monitor.scale_factor));
    }
    return frames;
}

}  // namespace

std::optional<WinGeom> saved_frame_if_visible(const framework::AppHandle& app, const std::string& label) {
    const auto saved_frames = load_window_state();
    const auto saved = saved_frames.find(label);
    if (saved == saved_frames.end()) return std::nullopt;
    const auto monitors = current_monitor_frames(app);
    if (auto visible = frame_if_visible(saved->second, monitors)) return visible;
    logger()->info("saved frame for {} is off every current display — using default", label);
    return std::nullopt;
}

void save_window_state(const framework::AppHandle& app) {
    auto frames = load_window_state();
    for (const auto& window : app.windows()) {
        if (!window.label().starts_with(kMainWindowPrefix)) continue;
        const double scale = window.scale_factor().value_or(1.0);
        const auto position = window.outer_position();
        const auto size = window.inner_size();
        // Keep what the file knew about this window when it does not answer, or answers with a scale that
        // would turn its frame into infinities (which the writer would then drop, losing the good entry).
        if (!position || !size || !std::isfinite(scale) || scale <= 0) continue;
        frames[window.label()] = logical_window_frame(position->x, position->y, size->width, size->height, scale);
    }
    if (auto written = write_window_state(frames); !written) {
        // The system's own words (the innermost message) say what went wrong with the folder or the file.
        const auto& chain = written.error().chain();
        logger()->warn("could not persist window state: {}", chain.empty() ? std::string() : chain.back());
    }
}

}  // namespace ostrel
