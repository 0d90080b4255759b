#pragma once
// The instance channel of the desktop session on Linux: the session bus, the way GApplication does it. The running
// instance owns the bus name `application_id` through a GApplication and answers org.freedesktop.Application's
// Activate; a later launch calls that method and waits for the reply, which GApplication sends only after its
// "activate" handlers have run.
//
// The bus is the one named by DBUS_SESSION_BUS_ADDRESS, else the one at $XDG_RUNTIME_DIR/bus. Neither: no session
// bus, and no bus is started in its place (autolaunching one would leave a bus daemon behind a launch that ends).

#include <memory>
#include <string>

#include "framework/instance.h"

namespace ostrel::framework::gtk {

// `application_id` must be a valid GApplication id (a reverse-DNS name); an invalid one fails every call.
std::unique_ptr<InstanceChannel> make_session_bus_instance_channel(std::string application_id);

}  // namespace ostrel::framework::gtk
