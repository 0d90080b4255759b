#pragma once
// The window-facing half of window-state.json: saving the frames of the open main windows, and deciding whether
// a saved frame is still on a current display before a main window uses it. The file format lives in
// window_state_file.h.

#include <optional>
#include <string>

#include "framework/app.h"
#include "records/window_state_file.h"

namespace ostrel {

// Only windows whose label starts with this are saved.
inline constexpr std::string_view kMainWindowPrefix = "main-";

// The saved frame of `label` when it overlaps some current monitor by at least 120 x 40 logical units, unchanged;
// otherwise none (logged at info when a frame existed but is off every display). A failed monitor query counts
// as no monitor at all.
std::optional<WinGeom> saved_frame_if_visible(const framework::AppHandle& app, const std::string& label);

// Merges the frames of every "main-" window, hidden ones included, into the file and writes it. Windows that do
// not answer keep their old entries; entries of windows that are not open stay. Never fails: a failed write is
// logged as a warning.
void save_window_state(const framework::AppHandle& app);

}  // namespace ostrel
