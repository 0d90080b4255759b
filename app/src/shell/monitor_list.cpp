/*
 * Turns the platform's monitor list into the records the hub's web UI reads, and answers the
 * `list_monitors` command with them. `list_monitors` reads the monitors, `monitor_infos` converts
 * each to logical units, and `monitor_infos_json` writes one object per record, in the platform's
 * order.
 */
#include "shell/monitor_list.h"

#include "base/json_record.h"
#include "base/json_write.h"
#include "framework/app.h"

namespace ostrel {

std::vector<MonitorInfo> monitor_infos(const std::vector<framework::Monitor>& monitors) {
    std::vector<MonitorInfo> infos;
    infos.reserve(monitors.size());
    // The index is the position in the platform's list, and only index 0 is marked primary.
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& monitor = monitors[i];
        const double scale = monitor.scale_factor;
        // Example: a monitor at physical (2560, 0), 2560 x 1440, with scale 2 gives x=1280, y=0,
        // w=1280, h=720.
        infos.push_back(MonitorInfo{.index = i,
                                    .x = static_cast<double>(monitor.position.x) / scale,
                                    .y = static_cast<double>(monitor.position.y) / scale,
                                    .w = static_cast<double>(monitor.size.width) / scale,
                                    .h = static_cast<double>(monitor.size.height) / scale,
                                    .scale = scale,
                                    .is_primary = i == 0});
    }
    return infos;
}

std::string monitor_infos_json(const std::vector<MonitorInfo>& infos) {
    auto list = json::Value::array();
    for (const auto& info : infos) {
        list.items().push_back(json::Value::object({
            {"index", json::Value::unsigned_integer(info.index)},
            {"x", json::Value::number(info.x)},
            {"y", json::Value::number(info.y)},
            {"w", json::Value::number(info.w)},
            {"h", json::Value::number(info.h)},
            {"scale", json::Value::number(info.scale)},
            {"is_primary", json::Value::boolean(info.is_primary)},
        }));
    }
    return json::write_compact(list);
}

Result<framework::Answer> list_monitors(const framework::Invoke& invoke) {
    // When the monitors cannot be read, the framework's error is the answer; no partial list is
    // sent.
    auto monitors = TRY(invoke.app().available_monitors());
    return framework::JsonText(monitor_infos_json(monitor_infos(monitors)));
}

}  // namespace ostrel
