#pragma once
// Internal to the framework core: nonce generation shared by the policy writer and the asset server.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/assets.h"

namespace ostrel::framework {

// A fresh random 64-bit number from the system's secure generator.
Result<std::uint64_t> random_nonce();

// Appends `page` to `out` with every nonce placeholder replaced by a fresh nonce, recorded in `nonces`.
Result<void> fill_nonces_into(std::string_view page, PageNonces& nonces, std::string& out);

}  // namespace ostrel::framework
