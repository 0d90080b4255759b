/*
 * Builds a GTK toplevel window around a WebKit web view from a WindowSpec, and forwards the
 * window's and page's signals to a WindowObserver under the window's label. Every handler gets the
 * NativeWindow pointer as user data, so the struct has to stay alive until detach_native_window
 * disconnects them and cancels the pending reveal. The window is shown by reveal_native_window
 * when the first load finishes or a timeout fires, whichever comes first; the reveal_pending flag
 * turns the later call into a no-op. Page scripts reach the observer through a reply-capable
 * message handler in a separate script world, and each navigation is put to the observer before
 * WebKit proceeds.
 */
#include "native_window.h"

#include <string>

#include "page_bridge.h"
#include "web_tuning.h"

namespace ostrel::framework::gtk {
namespace {

// Recovers the owning NativeWindow from handler user data without any check, so it relies on
// handlers being disconnected before the window goes away.
NativeWindow* self(gpointer data) {
    return static_cast<NativeWindow*>(data);
}

// WebKit returns null before the view has a URI; this turns that into an empty string.
std::string view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr ? uri : "";
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    // The core decides: it destroys the window through the backend when nobody refused the close.
    self(data)->observer->window_close_requested(self(data)->label);
    // Returning TRUE stops GTK's default handler, which would otherwise destroy the window at
    // once.
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    self(data)->observer->window_destroyed(self(data)->label);
}

// Connected to both focus-in and focus-out; event->in tells which one fired. FALSE lets GTK's own
// focus handling run.
gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
    self(data)->observer->window_event(self(data)->label, WindowFocused{.focused = event->in != 0});
    return FALSE;
}

// GDK reports geometry in logical pixels; scaling gives device pixels, e.g. x=100 at scale 2 is
// sent as 200. Each configure event yields a move and then a resize notification.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    const int scale = gtk_widget_get_scale_factor(widget);
    auto* window = self(data);
    window->observer->window_event(window->label, WindowMoved{.position = {event->x * scale, event->y * scale}});
    window->observer->window_event(window->label,
                                   WindowResized{.size = {static_cast<std::uint32_t>(event->width * scale),
                                                          static_cast<std::uint32_t>(event->height * scale)}});
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // The flag changes only when the fullscreen bit itself changed, so maximize or iconify events
    // leave it alone.
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        self(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    return FALSE;
}

// Runs after kRevealBoundMs when the load has not finished yet, so a slow load still shows the
// window.
gboolean on_reveal_bound(gpointer data) {
    auto* window = self(data);
    window->reveal_bound_source = 0;  // this source ends with this call
    reveal_native_window(*window);
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
    if (load_event == WEBKIT_LOAD_FINISHED) {
        // Failed loads finish too: their error page is what the window shows.
        reveal_native_window(*self(data));
    }
    // Commit is reported on its own and returns early; of the other stages only Started and
    // Finished become a PageLoadEvent, and the rest, such as redirects, are dropped.
    if (load_event == WEBKIT_LOAD_COMMITTED) {
        self(data)->observer->page_committed(self(data)->label);
        return;
    }
    if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    PageLoadEvent event{
        .stage = load_event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Stage::Started : PageLoadEvent::Stage::Finished,
        .url = view_uri(view)};
    self(data)->observer->page_load(self(data)->label, event);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages never open windows of their own; windows are the application's to create.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decision types, such as response decisions, fall back to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // WebKitGTK asks for subframe navigations too and does not say which frame navigates, so a frame's
    // navigation is held to the same allowlist as its view's.
    if (uri == nullptr || !self(data)->observer->navigation_allowed(self(data)->label, uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Both paths return TRUE to tell WebKit the decision was made here.
    webkit_policy_decision_use(decision);
    return TRUE;
}

// Refusing every new web view backs up the ignored new-window policy and the disabled automatic
// window opening.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// The reply is always answered with undefined, whether or not the value was a string that parsed,
// so the page's call settles; unparsable messages are silently dropped.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = self(data);
    BridgeMessage message;
    if (jsc_value_is_string(value)) {
        // The string from jsc_value_to_string is owned here and released with g_free.
        char* text = jsc_value_to_string(value);
        const bool parsed = parse_bridge_message(text, message);
        g_free(text);
        if (parsed) {
            window->observer->page_message(window->label, view_uri(window->view), message.href, message.message);
        }
    }
    JSCValue* ack = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, ack);
    g_object_unref(ack);
    return TRUE;
}

// Each script goes into the top frame only, at document start, ahead of the page's own scripts; a
// null world means the page's main world, otherwise the named isolated world.
void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
            : webkit_user_script_new_for_world(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // Drops the creation reference once the content manager holds the script.
    webkit_user_script_unref(script);
}

// One heap copy per window, owned by the realize handler's closure; free_hints deletes it when
// that handler goes away.
struct FunctionHints {
    bool minimizable;
    bool maximizable;
    bool resizable;
    bool closable;
};

// The GDK window exists only after realize, so the window-manager functions are set here. MOVE is
// always kept: minimizable=false with all others true gives MOVE|RESIZE|MAXIMIZE|CLOSE.
void on_realize(GtkWidget* widget, gpointer data) {
    auto* hints = static_cast<FunctionHints*>(data);
    int functions = GDK_FUNC_MOVE;
    if (hints->resizable) functions |= GDK_FUNC_RESIZE;
    if (hints->minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (hints->maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (hints->closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

void free_hints(gpointer data, GClosure*) {
    delete static_cast<FunctionHints*>(data);
}

}  // namespace

// Returns a hidden window owned by the caller; its raw pointer sits in every signal handler and in
// the reveal timeout until detach_native_window runs.
std::unique_ptr<NativeWindow> build_native_window(const WindowSpec& spec, WebKitWebContext* context,
                                                  const std::string& page_api_script, WindowObserver& observer) {
    auto window = std::make_unique<NativeWindow>();
    window->label = spec.label;
    window->observer = &observer;
    window->focus_on_show = spec.focus;

    // Scripts are added before the view is built from this manager, so they apply from the first
    // load: the two main-world scripts first, then the isolated bridge script.
    window->content = webkit_user_content_manager_new();
    add_script(window->content, transport_script(), nullptr);
    add_script(window->content, page_api_script, nullptr);
    add_script(window->content, isolated_bridge_script(), kBridgeWorld);
    // Only messages for the handler named in the signal detail reach on_script_message.
    g_signal_connect(window->content, "script-message-with-reply-received::ostrelNativeBridge",
                     G_CALLBACK(on_script_message), window.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content, kBridgeHandler,
                                                                           kBridgeWorld);

    // Built with g_object_new so the shared web context and this window's content manager are set
    // at construction.
    window->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", window->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    tune_web_settings(settings);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(window->view, "create", G_CALLBACK(on_create), window.get());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, spec.title.c_str());
    gtk_window_set_decorated(gtk_window, spec.decorations);
    gtk_window_set_resizable(gtk_window, spec.resizable);
    gtk_window_set_deletable(gtk_window, spec.closable);
    gtk_window_set_keep_above(gtk_window, spec.always_on_top);
    gtk_window_set_focus_on_map(gtk_window, spec.focus);
    const LogicalSize size = spec.inner_size.value_or(LogicalSize{800, 600});
    gtk_window_set_default_size(gtk_window, static_cast<int>(size.width), static_cast<int>(size.height));
    if (spec.min_inner_size) {
        // The minimum goes on the web view, not the toplevel, so it bounds the content area.
        gtk_widget_set_size_request(GTK_WIDGET(window->view), static_cast<int>(spec.min_inner_size->width),
                                    static_cast<int>(spec.min_inner_size->height));
    }
    // An explicit position wins over centering; with neither, placement is left to the window
    // manager.
    if (spec.position) {
        gtk_window_move(gtk_window, static_cast<int>(spec.position->x), static_cast<int>(spec.position->y));
    } else if (spec.center) {
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    }
    // The realize hook is needed only when a function has to be removed; otherwise nothing is
    // allocated and the window manager keeps its defaults.
    if (!spec.minimizable || !spec.maximizable || !spec.closable) {
        g_signal_connect_data(window->window, "realize", G_CALLBACK(on_realize),
                              new FunctionHints{spec.minimizable, spec.maximizable, spec.resizable, spec.closable},
                              free_hints, GConnectFlags{});
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    // Only the view is shown; the toplevel stays hidden until reveal_native_window.
    gtk_widget_show(GTK_WIDGET(window->view));

    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window.get());
    g_signal_connect(window->window, "focus-in-event", G_CALLBACK(on_focus_change), window.get());
    g_signal_connect(window->window, "focus-out-event", G_CALLBACK(on_focus_change), window.get());
    g_signal_connect(window->window, "configure-event", G_CALLBACK(on_configure), window.get());
    g_signal_connect(window->window, "window-state-event", G_CALLBACK(on_window_state), window.get());

    if (spec.fullscreen) {
        // Set at once rather than waiting for the window-state event that confirms it.
        window->fullscreen = true;
        gtk_window_fullscreen(gtk_window);
    }
    // The window is shown once its page has loaded, not at once: mapped earlier, it stands empty while the web
    // process starts and lays the page out (and WebKit's first paint may wait up to 500 ms on the main thread for
    // a backing store that is not there yet). Shown after the load, its first frame already holds the page.
    webkit_web_view_load_uri(window->view, spec.resolved_url.c_str());
    // A spec that is not visible gets no pending reveal, so neither load finish nor timeout shows
    // it.
    if (spec.visible) {
        window->reveal_pending = true;
        // The source id is kept so an earlier reveal or a detach can remove the timeout.
        window->reveal_bound_source = g_timeout_add(kRevealBoundMs, on_reveal_bound, window.get());
    }
    return window;
}

// The first caller, load finish or timeout, clears the flag and removes the timeout, so later
// calls return at once. Focus goes to the window and then the web view only when the spec asked
// for it.
void reveal_native_window(NativeWindow& window) {
    if (!window.reveal_pending) return;
    cancel_native_window_reveal(window);
    gtk_widget_show(window.window);
    if (window.focus_on_show) {
        gtk_window_present(GTK_WINDOW(window.window));
        gtk_widget_grab_focus(GTK_WIDGET(window.view));
    }
}

void cancel_native_window_reveal(NativeWindow& window) {
    // Cleared even when no timeout remains, so a later load finish will not show the window.
    window.reveal_pending = false;
    if (window.reveal_bound_source != 0) {
        g_source_remove(window.reveal_bound_source);
        window.reveal_bound_source = 0;
    }
}

// Cancels the reveal and disconnects every handler given this window as user data on the content
// manager, view and toplevel, skipping null members, so no callback reaches the NativeWindow
// afterwards.
void detach_native_window(NativeWindow& window) {
    cancel_native_window_reveal(window);
    if (window.content != nullptr) {
        g_signal_handlers_disconnect_by_data(window.content, &window);
    }
    if (window.view != nullptr) {
        g_signal_handlers_disconnect_by_data(window.view, &window);
    }
    if (window.window != nullptr) {
        g_signal_handlers_disconnect_by_data(window.window, &window);
    }
}

}  // namespace ostrel::framework::gtk
