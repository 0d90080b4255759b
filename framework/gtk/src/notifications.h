#pragma once
// Desktop notifications through libnotify. Without a notification daemon on the session bus a notification
// fails with an error value; it never takes the application down.

#include <string_view>

#include "base/error.h"
#include "framework/ui.h"

namespace ostrel::framework::gtk {

// Posts one notification from the application named `app_name`. Blocks the calling thread for the D-Bus round
// trip, so callers on the main thread should prefer a worker.
Result<void> show_notification(std::string_view app_name, const Notification& notification);

}  // namespace ostrel::framework::gtk
