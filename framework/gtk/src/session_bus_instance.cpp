#include "framework/gtk/session_bus_instance.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <utility>

#include <gio/gio.h>

#include "base/env_setting.h"
#include "base/log.h"

namespace ostrel::framework::gtk {
namespace {

auto logger() {
    return log::get("framework::gtk");
}

constexpr const char* kApplicationInterface = "org.freedesktop.Application";

std::optional<std::string> session_bus_address() {
    if (auto address = env_value("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) {
        return address;
    }
    if (auto runtime = env_value("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        const std::string socket = *runtime + "/bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

// The object path GApplication exports for an id: "/" + the id, dots turned into slashes and hyphens into
// underscores.
std::string object_path_for(std::string_view id) {
    std::string path = "/";
    for (char c : id) path.push_back(c == '.' ? '/' : c == '-' ? '_' : c);
    return path;
}

std::string take_message(GError* error) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return message;
}

class SessionBusInstanceChannel final : public InstanceChannel {
public:
    explicit SessionBusInstanceChannel(std::string application_id) : id_(std::move(application_id)) {}

    ~SessionBusInstanceChannel() override {
        if (application_ != nullptr) {
            g_signal_handlers_disconnect_by_data(application_, this);
            g_object_unref(application_);
        }
    }

    Result<void> listen(std::function<void()> on_activate) override {
        if (!g_application_id_is_valid(id_.c_str())) return failf("{} is not a valid application id", id_);
        // GApplication would find (or autolaunch) a bus of its own; without one of ours it must not try.
        if (!session_bus_address()) return fail("there is no session bus");
        on_activate_ = std::move(on_activate);
        // Whoever holds the instance's lock is the instance: a name still owned by a predecessor that is on its
        // way out (a restart) is taken over, and a successor may take it over in turn.
        application_ = g_application_new(
            id_.c_str(), static_cast<GApplicationFlags>(G_APPLICATION_ALLOW_REPLACEMENT | G_APPLICATION_REPLACE));
        g_signal_connect(application_, "activate", G_CALLBACK(on_activate_signal), this);
        g_signal_connect(application_, "name-lost", G_CALLBACK(on_name_lost), this);
        GError* error = nullptr;
        if (!g_application_register(application_, nullptr, &error)) {
            return fail(
                ChainedError(take_message(error)).context(fmt::format("registering {} on the session bus", id_)));
        }
        if (g_application_get_is_remote(application_)) {
            // A remote GApplication would forward this process's own activations elsewhere: drop it.
            g_signal_handlers_disconnect_by_data(application_, this);
            g_object_unref(application_);
            application_ = nullptr;
            return failf("another process owns {} on the session bus", id_);
        }
        return {};
    }

    Result<ActivationAnswer> activate_running(std::chrono::milliseconds timeout) override {
        if (!g_application_id_is_valid(id_.c_str())) return failf("{} is not a valid application id", id_);
        auto address = session_bus_address();
        if (!address) {
            return fail(
                "there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus is "
                "missing)");
        }
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) {
            return fail(ChainedError(take_message(error)).context("cannot connect to the session bus"));
        }
        const std::string path = object_path_for(id_);
        GVariant* no_platform_data = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
        GVariant* reply = g_dbus_connection_call_sync(connection, id_.c_str(), path.c_str(), kApplicationInterface,
                                                      "Activate", g_variant_new_tuple(&no_platform_data, 1), nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      static_cast<int>(timeout.count()), nullptr, &error);
        (void)g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        if (reply == nullptr) {
            // No owner, an owner that went away or did not answer in time: nobody to hand the request to now.
            logger()->debug("no answer from {} on the session bus: {}", id_, take_message(error));
            return ActivationAnswer::nobody_listening;
        }
        g_variant_unref(reply);
        return ActivationAnswer::activated;
    }

private:
    static void on_activate_signal(GApplication* /*application*/, gpointer self) {
        auto* channel = static_cast<SessionBusInstanceChannel*>(self);
        if (channel->on_activate_) channel->on_activate_();
    }

    // GApplication's default answer to a lost name is to quit its own loop, which this application does not run;
    // the name simply went to a successor.
    static gboolean on_name_lost(GApplication* /*application*/, gpointer self) {
        logger()->warn("{} was taken over on the session bus by another process",
                       static_cast<SessionBusInstanceChannel*>(self)->id_);
        return TRUE;
    }

    std::string id_;
    std::function<void()> on_activate_;
    GApplication* application_ = nullptr;
};

}  // namespace

std::unique_ptr<InstanceChannel> make_session_bus_instance_channel(std::string application_id) {
    return std::make_unique<SessionBusInstanceChannel>(std::move(application_id));
}

}  // namespace ostrel::framework::gtk
