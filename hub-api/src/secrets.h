#pragma once
// Random identifiers, node tokens and the comparisons that must not leak timing. Only a hash of a node token is
// ever stored; the token itself goes to the node once and is never logged.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::hub {

// Initialises libsodium; call once before anything below.
Result<void> init_crypto();

// A new node token: 32 random bytes as 64 lowercase hex digits.
std::string new_node_token();
// A new node id: a random (version 4) UUID.
std::string new_node_id();
// A password for the first administrator: `length` characters from an alphabet without look-alikes.
std::string new_password(std::size_t length = 20);

// The stored form of a token: BLAKE2b-256 as hex.
std::string hash_token(std::string_view token);
// Whether `presented` hashes to `stored_hash`, compared in constant time.
bool token_matches(std::string_view stored_hash, std::string_view presented);

// Whether the presented pairing code equals the hub's. Both are hashed first, so the comparison takes the same
// time whatever their lengths. An empty expected code matches nothing (pairing is disabled).
bool pairing_code_matches(std::string_view expected, std::string_view presented);

// The argon2id hash of a password in libsodium's string form, and its check.
Result<std::string> hash_password(std::string_view password);
bool password_matches(const std::string& stored_hash, std::string_view password);

}  // namespace ostrel::hub
