#pragma once
// window-state.json: the last frame of every main window, keyed by window label, so that windows come back where
// the user left them. This is the file and geometry layer; asking the windows for their frames is done elsewhere.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace ostrel {

// A window frame in logical units (physical pixels divided by the window's scale factor): x and y are the outer
// top-left corner (title bar included), w and h the inner content size.
struct WinGeom {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;

    friend bool operator==(const WinGeom&, const WinGeom&) = default;
};

// Window label -> frame. Only "main-" labels are ever added, but whatever labels the file holds are kept.
using WindowStateMap = std::unordered_map<std::string, WinGeom>;

// A monitor's whole frame in logical units.
struct MonitorFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// window-state.json in the data folder (which falls back to /tmp/KeelTwo). Never fails; creates nothing.
std::filesystem::path window_state_path();

// The saved frames; any failure to read or parse the file gives an empty map. Never logs.
WindowStateMap load_window_state();

// Writes the whole map, creating the data folder first when missing. The error's innermost message is the
// system's text.
Result<void> write_window_state(const WindowStateMap& map);

// The file's format, without touching the file. Parsing is strict (see base/json_record.h), except that a label
// given twice keeps its later entry. Formatting is the pretty form with labels in sorted order and no final line
// break; an entry holding a NaN or an infinity is left out, because JSON cannot hold it and writing it would make
// the whole file unreadable.
Result<WindowStateMap> parse_window_state(std::string_view text);
std::string format_window_state(const WindowStateMap& map);

// Physical values divided by the scale factor, for a window frame and for a monitor's frame.
WinGeom logical_window_frame(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale);
MonitorFrame logical_monitor_frame(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                   double scale);

// Minimum overlap of a saved frame with a monitor for the frame to count as still visible.
inline constexpr double kMinVisibleWidth = 120;
inline constexpr double kMinVisibleHeight = 40;

// The saved frame, unchanged, when it overlaps some monitor by at least 120 x 40 logical units; none when it is
// off every monitor (or the list is empty). A NaN anywhere makes a comparison fail, so such a frame never counts.
std::optional<WinGeom> frame_if_visible(const WinGeom& saved, std::span<const MonitorFrame> monitors);

}  // namespace ostrel
