#pragma once
// The proof that what listens on a server's API port is the hub-api this application started. Any local account
// can listen on 127.0.0.1:8000 before hub-api does; hub-api then only logs that the address is in use, and
// whatever answers there would pass the readiness wait, answer the build check and fill the main windows, whose
// page may call the commands granted to the hub's origin. So the port's listener is proven ours first, and a port
// held by anyone else is a boot failure that names the port and its holder.

#include <cstdint>

#include "base/error.h"
#include "framework/app.h"
#include "framework/port_owners.h"
#include "sidecars/manager.h"
#include "sidecars/readiness.h"

namespace ostrel {

// The readiness wait's proof, asked of the platform's view of the port's owners.
sidecars::ApiPortProof api_port_proof(const framework::PortOwners& owners);

// Succeeds only while the running hub-api of the installed manager holds `port`: before anything at that port is
// trusted again after the readiness wait (the build check, the main windows). Nothing listening is an error too:
// the port is then free for anyone to take before the windows load.
Result<void> prove_api_port_ours(const framework::PortOwners& owners, sidecars::SidecarManagerSlot* slot,
                                 std::uint16_t port);

}  // namespace ostrel
