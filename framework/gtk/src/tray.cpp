/*
 * Builds the tray indicator from a spec. It writes the RGBA icon to a PNG file the indicator can
 * load, builds a GTK menu whose items report their ids to the menu handler, and tracks whether a
 * StatusNotifier host holds the icon. Parts owns the indicator, the menu and the id strings the
 * signal handlers point at. The destructor disconnects the indicator's handlers before releasing
 * it and removes the icon file.
 */
#include "tray.h"

#include <atomic>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

namespace ostrel::framework::gtk {

struct Tray::Parts {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* secondary_item = nullptr;  // hidden item that receives the secondary activation
    TrayHandlers handlers;
    bool connected = false;  // to the desktop's StatusNotifier watcher, which hands the icon to its hosts
    std::vector<std::pair<std::string, GtkWidget*>> items;
    std::vector<std::unique_ptr<std::string>> item_ids;  // owned by us, referenced by the signal handlers
};

namespace {

// One is made per menu-item connection. The id points at a string held through unique_ptr in
// item_ids, so growing that vector moves only the pointers, never the strings.
struct ActivationTarget {
    Tray::Parts* parts;
    const std::string* id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* target = static_cast<ActivationTarget*>(data);
    if (target->parts->handlers.on_menu) {
        target->parts->handlers.on_menu(MenuEvent{.id = *target->id});
    }
}

void free_target(gpointer data, GClosure*) {
    delete static_cast<ActivationTarget*>(data);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    static_cast<Tray::Parts*>(data)->connected = connected != FALSE;
}

// The hidden item is the indicator's secondary activation target, so its activate signal stands
// for a secondary click on the icon.
void on_secondary_activate(GtkMenuItem*, gpointer data) {
    auto* parts = static_cast<Tray::Parts*>(data);
    if (parts->handlers.on_icon) {
        parts->handlers.on_icon(TrayIconEvent{.kind = TrayIconEvent::Kind::Click,
                                              .button = TrayIconEvent::Button::Middle,
                                              .button_state = TrayIconEvent::ButtonState::Up});
    }
}

Result<std::string> write_icon_png(const WindowIcon& icon, const std::filesystem::path& folder, const std::string& id) {
    // The buffer must hold exactly width*height*4 bytes, so a 16x16 icon needs 1024; the product
    // is computed in std::size_t.
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return failf("tray icon: {} bytes do not make a {}x{} RGBA image", icon.rgba.size(), icon.width, icon.height);
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return failf("tray icon folder {}: {}", folder.string(), error.message());
    }
    // The pixbuf borrows the icon's bytes with no destroy function; it is saved and unreferenced
    // before this function returns.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    auto path = (folder / (id + ".png")).string();
    GError* gerror = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &gerror, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string message = gerror != nullptr ? gerror->message : "unknown error";
        g_clear_error(&gerror);
        return failf("writing tray icon {}: {}", path, message);
    }
    return path;
}

std::string generated_id() {
    static std::atomic<int> counter{0};
    // The third tray built without an id by process 4321 gets tray-4321-2.
    return fmt::format("tray-{}-{}", ::getpid(), counter.fetch_add(1));
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::build(const TraySpec& spec, TrayHandlers handlers,
                                          const std::filesystem::path& icon_folder) {
    std::unique_ptr<Tray> tray(new Tray());
    // value_or takes its argument eagerly, so generated_id runs and advances the counter even when
    // spec.id is set.
    tray->id_ = spec.id.value_or(generated_id());
    tray->parts_ = std::make_unique<Parts>();
    Parts& parts = *tray->parts_;
    parts.handlers = std::move(handlers);

    std::string icon_path;
    if (spec.icon) {
        icon_path = TRY_CONTEXT(write_icon_png(*spec.icon, icon_folder, tray->id_), "building the tray icon");
        tray->icon_file_ = icon_path;
    }

    parts.menu = gtk_menu_new();
    // ref_sink takes ownership of the floating menu, which is why the destructor both destroys it
    // and drops this reference.
    g_object_ref_sink(parts.menu);
    for (const auto& item : spec.menu) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        parts.item_ids.push_back(std::make_unique<std::string>(item.id));
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                              new ActivationTarget{&parts, parts.item_ids.back().get()}, free_target, GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(parts.menu), widget);
        parts.items.emplace_back(item.id, widget);
    }
    parts.secondary_item = gtk_menu_item_new();
    g_signal_connect(parts.secondary_item, "activate", G_CALLBACK(on_secondary_activate), &parts);
    gtk_menu_shell_append(GTK_MENU_SHELL(parts.menu), parts.secondary_item);
    gtk_widget_show_all(parts.menu);
    // Showing everything and then hiding the secondary item keeps every labelled item visible
    // while the activation target stays out of sight.
    gtk_widget_hide(parts.secondary_item);

    parts.indicator =
        app_indicator_new(tray->id_.c_str(), icon_path.empty() ? "application-x-executable" : icon_path.c_str(),
                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Returning here drops tray, whose destructor removes the icon file already written and
    // destroys the menu already built.
    if (parts.indicator == nullptr) {
        return fail("building the tray icon: the indicator could not be created");
    }
    // The StatusNotifier protocol has no tooltip of its own; hosts show the title there.
    app_indicator_set_title(parts.indicator, spec.tooltip.c_str());
    if (!icon_path.empty()) {
        app_indicator_set_icon_full(parts.indicator, icon_path.c_str(), spec.tooltip.c_str());
    }
    if (spec.title) {
        app_indicator_set_label(parts.indicator, spec.title->c_str(), "");
    }
    app_indicator_set_menu(parts.indicator, GTK_MENU(parts.menu));
    app_indicator_set_secondary_activate_target(parts.indicator, parts.secondary_item);
    // Parts is the handler data, which lets the destructor disconnect exactly these handlers by
    // data.
    g_signal_connect(parts.indicator, "connection-changed", G_CALLBACK(on_connection_changed), &parts);
    app_indicator_set_status(parts.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Tray::~Tray() {
    // The file's name holds the process id, so no later run would reuse it: remove it, or the folder fills
    // with one icon per launch.
    if (!icon_file_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(icon_file_, ignored);
    }
    if (parts_ == nullptr) {
        return;
    }
    if (parts_->indicator != nullptr) {
        g_signal_handlers_disconnect_by_data(parts_->indicator, parts_.get());
        // Setting the status to passive first hides the icon before the indicator's reference is
        // released.
        app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(parts_->indicator);
    }
    if (parts_->menu != nullptr) {
        gtk_widget_destroy(parts_->menu);
        g_object_unref(parts_->menu);
    }
}

bool Tray::has_host() const {
    return parts_ != nullptr && parts_->connected;
}

bool Tray::activate_menu_item(const std::string& item_id) {
    // With duplicate ids only the first matching item fires.
    for (const auto& [id, widget] : parts_->items) {
        if (id == item_id) {
            // Activating the item emits the same signal as a real choice, so on_menu is reached
            // through on_item_activate.
            gtk_menu_item_activate(GTK_MENU_ITEM(widget));
            return true;
        }
    }
    return false;
}

}  // namespace ostrel::framework::gtk
