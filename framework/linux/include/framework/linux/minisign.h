#pragma once
// minisign signatures, verified with libsodium (Ed25519).
//
// A public key is the base64 text of a minisign public-key file (an untrusted comment line, then base64 of "Ed",
// an 8-byte key id and the 32-byte key). A signature file is four lines: an untrusted comment; base64 of the
// algorithm ("ED": Ed25519 over the BLAKE2b-512 hash of the file; "Ed": over the file itself, the legacy form),
// the key id and the 64-byte signature; "trusted comment: " and its text; base64 of the global signature, which
// signs the signature bytes followed by the trusted comment's text, so the comment cannot be changed either.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::framework::linux_update {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED"; false: the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// From the configuration's form: base64 of the whole key file.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_key_file);

// From the text of a .minisig file.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the file's signature and the trusted comment's global signature against the key. The file is read in
// pieces for the prehashed form and mapped (not copied) for the legacy one.
Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& file);

// Checks only that the signature is made with the key and that its trusted comment is the signer's own (its global
// signature): what the comment says can then be believed before the file itself is at hand.
Result<void> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// The version a release's signature vouches for. The trusted comment is read as fields separated by spaces or tabs;
// exactly one of them must be "version:" followed by the version, e.g. "timestamp:1765584000 version:0.3.0".
Result<std::string> signed_version(std::string_view trusted_comment);

// The key id as minisign prints it (most significant byte first, upper-case hex).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace ostrel::framework::linux_update
