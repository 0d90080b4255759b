#pragma once
// The monitor list as the hub's web UI sees it: each display's whole frame in logical units, so that a main
// window's page (which carries its monitor's index in its URL) can lay itself out on its own display.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "framework/commands.h"
#include "framework/geometry.h"

namespace ostrel {

struct MonitorInfo {
    std::uint64_t index = 0;
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    double scale = 1;
    bool is_primary = false;

    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// One entry per monitor in the platform's order: physical position and size divided by the scale factor, in
// double precision without rounding. The first monitor counts as the primary one.
std::vector<MonitorInfo> monitor_infos(const std::vector<framework::Monitor>& monitors);

// [{"index","x","y","w","h","scale","is_primary"}, …], keys in that order; "[]" for no monitors.
std::string monitor_infos_json(const std::vector<MonitorInfo>& infos);

// `list_monitors`: the array above, or the framework's error when the monitor list cannot be read.
Result<framework::Answer> list_monitors(const framework::Invoke& invoke);

}  // namespace ostrel
