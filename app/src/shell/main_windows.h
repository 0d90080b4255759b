#pragma once
// The main windows: the hub's web UI, one window per monitor, built hidden by the boot and shown at the hand-off
// from the splash. The first monitor's window "main-0" carries the page-load hook that runs the hand-off.

#include <optional>
#include <string>

#include "base/error.h"
#include "framework/app.h"

namespace ostrel {

inline constexpr std::string_view kMainWindowTitle = "Ostrel";
// Monitor 0's window, and the size it takes when no monitor is reported.
inline constexpr std::string_view kFirstMainWindowLabel = "main-0";
inline constexpr double kFallbackAreaWidth = 1440;
inline constexpr double kFallbackAreaHeight = 900;

// "main-{index}".
std::string main_window_label(std::size_t index);
// "{hub_url}/?monitor={index}", the hub URL exactly as stored.
std::string main_window_url(const std::string& hub_url, std::size_t index);

// The first main window's frame for an area of width x height: 48 units smaller than the area each way, at
// least 1024 x 680 (or the whole area when that is smaller), at most 1440 x 900; centred on the area when there
// is an origin.
struct MainWindowFrame {
    double width = 0;
    double height = 0;
    std::optional<framework::LogicalPosition> position;
};
MainWindowFrame first_main_window_frame(std::optional<framework::LogicalPosition> origin, double width, double height);

// Opens one hidden main window per monitor (one window without a monitor when none is reported). Stops at the
// first error; windows already built stay. Called by the boot, on its thread.
Result<void> open_main_windows(const framework::AppHandle& app);

// Builds "main-0" for an area of width x height, at `origin` (centred) or, without one, centred by the platform;
// then applies the saved frame of "main-0" when it is still on a display.
Result<void> build_main_window(const framework::AppHandle& app, std::optional<framework::LogicalPosition> origin,
                               double width, double height);

// Sends the stage "ready", shows and focuses every main window, brings an open first-run window back in front of
// them, and removes the splash. Safe to repeat; never fails. Runs at every finished page load of "main-0" and from the
// boot's safety net.
void hand_off_splash_to_main(const framework::AppHandle& app);

}  // namespace ostrel
