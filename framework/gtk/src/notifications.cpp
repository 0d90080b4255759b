/*
 * Posts one desktop notification through libnotify, setting the library up on first use and
 * turning every failure into an error value.
 */
#include "notifications.h"

#include <mutex>
#include <string>

#include <libnotify/notify.h>

namespace ostrel::framework::gtk {

Result<void> show_notification(std::string_view app_name, const Notification& notification) {
    // libnotify keeps process-wide state (its bus proxy and application name); one caller at a time.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Only the first successful initialisation sets the application name; later calls skip
    // notify_init, so an app_name that differs from the first one is ignored.
    if (!notify_is_initted() && !notify_init(std::string(app_name).c_str())) {
        return fail("notification service could not be initialised");
    }
    NotifyNotification* posted =
        notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(posted, &error);
    g_object_unref(posted);
    if (!shown) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return failf("showing notification: {}", message);
    }
    return {};
}

}  // namespace ostrel::framework::gtk
