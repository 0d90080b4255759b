#pragma once
// The mDNS facility on Linux: avahi-daemon, reached over the system bus through Avahi's client library.

#include <memory>

#include "framework/mdns.h"

namespace ostrel::framework::gtk {

// Connects to nothing until a responder or querier is started; each of those holds its own connection to the
// daemon, with its own event thread.
std::shared_ptr<Mdns> make_avahi_mdns();

}  // namespace ostrel::framework::gtk
