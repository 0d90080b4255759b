#include "records/window_state_file.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/own_file.h"
#include "base/paths.h"

namespace ostrel {
namespace {

const std::vector<json::Field<WinGeom>>& win_geom_fields() {
    static const std::vector<json::Field<WinGeom>> fields = {
        json::required("x", &WinGeom::x, json::read_number),
        json::required("y", &WinGeom::y, json::read_number),
        json::required("w", &WinGeom::w, json::read_number),
        json::required("h", &WinGeom::h, json::read_number),
    };
    return fields;
}

bool is_finite(const WinGeom& frame) {
    return std::isfinite(frame.x) && std::isfinite(frame.y) && std::isfinite(frame.w) && std::isfinite(frame.h);
}

}  // namespace

std::filesystem::path window_state_path() {
    return app_data_dir() / "window-state.json";
}

Result<WindowStateMap> parse_window_state(std::string_view text) {
    json::Value value = TRY(json::parse(text));
    return json::read_map(value, json::record_reader(win_geom_fields()));
}

std::string format_window_state(const WindowStateMap& map) {
    std::vector<const WindowStateMap::value_type*> entries;
    for (const auto& entry : map) {
        if (is_finite(entry.second)) entries.push_back(&entry);
    }
    std::ranges::sort(entries, {}, [](const auto* entry) -> const std::string& { return entry->first; });

    std::vector<json::Member> members;
    members.reserve(entries.size());
    for (const auto* entry : entries) {
        const WinGeom& frame = entry->second;
        members.push_back({entry->first, json::Value::object({
                                             {"x", json::Value::number(frame.x)},
                                             {"y", json::Value::number(frame.y)},
                                             {"w", json::Value::number(frame.w)},
                                             {"h", json::Value::number(frame.h)},
                                         })});
    }
    return json::write_pretty(json::Value::object(std::move(members)));
}

WindowStateMap load_window_state() {
    // Far above the frames of any number of displays; a larger file is no state of ours.
    constexpr std::size_t kLargestStateFile = std::size_t{1} << 20;
    auto text = read_own_file(window_state_path(), kLargestStateFile);
    if (!text || !*text) return {};
    auto map = parse_window_state(**text);
    if (!map) return {};
    return std::move(*map);
}

Result<void> write_window_state(const WindowStateMap& map) {
    std::filesystem::path path = window_state_path();
    // A folder that cannot be made shows up as the failure of the write itself.
    (void)create_data_dir(path.parent_path());
    // Replaced atomically, so that a crash mid-write keeps the previous frames instead of an unreadable file, and
    // a link in its place is replaced rather than followed.
    return write_own_file(path, format_window_state(map), 0666);
}

WinGeom logical_window_frame(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale) {
    return WinGeom{x / scale, y / scale, width / scale, height / scale};
}

MonitorFrame logical_monitor_frame(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                   double scale) {
    return MonitorFrame{x / scale, y / scale, width / scale, height / scale};
}

std::optional<WinGeom> frame_if_visible(const WinGeom& saved, std::span<const MonitorFrame> monitors) {
    // std::min and std::max drop a NaN or keep it depending on argument order, so NaN is ruled out up front.
    auto has_nan = [](double a, double b, double c, double d) {
        return std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(d);
    };
    if (has_nan(saved.x, saved.y, saved.w, saved.h)) {
        return std::nullopt;
    }
    for (const MonitorFrame& monitor : monitors) {
        if (has_nan(monitor.x, monitor.y, monitor.width, monitor.height)) continue;
        double overlap_width = std::min(saved.x + saved.w, monitor.x + monitor.width) - std::max(saved.x, monitor.x);
        double overlap_height = std::min(saved.y + saved.h, monitor.y + monitor.height) - std::max(saved.y, monitor.y);
        // Infinities can still produce a NaN overlap here, and a comparison with NaN is false.
        if (overlap_width >= kMinVisibleWidth && overlap_height >= kMinVisibleHeight) {
            return saved;
        }
    }
    return std::nullopt;
}

}  // namespace ostrel
