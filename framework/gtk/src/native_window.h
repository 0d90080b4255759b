#pragma once
// One window of the GTK backend: a GtkWindow with one WebKitWebView and its own user content manager.

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/events.h"
#include "framework/window_spec.h"

namespace ostrel::framework::gtk {

// What a window reports; the backend turns it into calls to the core.
class WindowObserver {
public:
    virtual ~WindowObserver() = default;
    virtual void window_close_requested(const std::string& label) = 0;
    virtual void window_destroyed(const std::string& label) = 0;
    virtual void window_event(const std::string& label, const WindowEvent& event) = 0;
    virtual void page_load(const std::string& label, const PageLoadEvent& event) = 0;
    virtual void page_committed(const std::string& label) = 0;
    virtual bool navigation_allowed(const std::string& label, const std::string& url) = 0;
    virtual void page_message(const std::string& label, const std::string& view_url, const std::string& href,
                              const std::string& message) = 0;
};

struct NativeWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    WindowObserver* observer = nullptr;
    bool fullscreen = false;  // last requested or reported state (a bare X server reports none)
    bool focus_on_show = true;
    // A visible window stays unmapped until its page has loaded (or kRevealBound has passed), so that it never
    // stands on screen as an empty rectangle while its web process starts and lays the page out.
    bool reveal_pending = false;
    guint reveal_bound_source = 0;
};

// How long a window waits for its page before it is shown anyway: a page that never finishes loading must not
// keep its window off screen.
inline constexpr guint kRevealBoundMs = 2000;

// Builds the window and starts loading spec.resolved_url. Main thread only.
std::unique_ptr<NativeWindow> build_native_window(const WindowSpec& spec, WebKitWebContext* context,
                                                  const std::string& page_api_script, WindowObserver& observer);

// Shows a window whose reveal is pending now (with the focus when it was built to take it); nothing otherwise.
void reveal_native_window(NativeWindow& window);

// Drops a pending reveal: the window stays hidden until it is shown explicitly.
void cancel_native_window_reveal(NativeWindow& window);

// Disconnects every signal handler that points at `window`; it must not report anything after this.
void detach_native_window(NativeWindow& window);

}  // namespace ostrel::framework::gtk
