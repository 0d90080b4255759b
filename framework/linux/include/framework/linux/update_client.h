#pragma once
// The Linux update client: release manifest over HTTPS, package verified with minisign before it is unpacked,
// the application folder (executable and resources) swapped in by rename.

#include <memory>

#include "base/error.h"
#include "framework/update_client.h"

namespace ostrel::framework::linux_update {

// Fails when the settings name no endpoint or the public key is not a minisign public key.
Result<std::unique_ptr<UpdateClient>> make_update_client(const UpdateClientSetup& setup);

// The facility to register on the application builder.
UpdateClientFacility update_client_facility();

}  // namespace ostrel::framework::linux_update
