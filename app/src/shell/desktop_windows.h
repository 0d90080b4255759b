#pragma once
// Desktop windows: further windows of the hub's web UI, one desktop each, that the web UI opens, closes and lists
// through the "keelbay" plugin. They are plain windows: no page-load hook, no saved frame, closing destroys them,
// and nothing reopens them at the next start. Their pages may call no command (the hub-origin grant covers
// "main-" windows only), so only a main window's page manages them.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/app.h"
#include "framework/commands.h"
#include "framework/json_text.h"

namespace ostrel {

inline constexpr std::string_view kDesktopWindowPrefix = "desktop-";

// The smallest n from 1 upward for which no window is labelled "desktop-n", so numbers of closed windows are
// reused.
std::string next_desktop_window_label(const framework::AppHandle& app);

// "{hub}/?desktop={label}" with "&screen_id=…" and "&workspace=…" for the values that are given, each value
// percent-encoded. The hub URL is used as stored: a trailing "/" stays.
std::string desktop_window_url(std::string_view hub_url, std::string_view label,
                               const std::optional<std::string>& screen_id,
                               const std::optional<std::string>& workspace_id);

// The three commands. Each reads its arguments from the invoke, runs on the calling (main) thread and answers
// JSON text with its keys in their documented order, or an error whose plain text is the rejection.
//   open_desktop_window  {"label","fullscreen"}; "bad desktop url: …"; the framework's build error
//   close_desktop_window null; "only desktop windows can be closed here"; the framework's close error
//   list_desktop_windows [{"label","visible","fullscreen"}, …] sorted by label as byte strings
Result<framework::Answer> open_desktop_window(const framework::Invoke& invoke);
Result<framework::Answer> close_desktop_window(const framework::Invoke& invoke);
Result<framework::Answer> list_desktop_windows(const framework::Invoke& invoke);

}  // namespace ostrel
