/*
 * Makes the hub's random ids, tokens and passwords with libsodium and checks presented secrets
 * against stored ones. Random bytes come from randombytes and are hex-encoded by to_hex. Node
 * tokens and pairing codes are hashed with unkeyed BLAKE2b through blake2b, while passwords use
 * libsodium's argon2id string format, which carries its own salt and limits.
 */
#include "secrets.h"

#include <array>

#include <sodium.h>

namespace ostrel::hub {
namespace {

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

Digest blake2b(std::string_view text) {
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       nullptr, 0);
    return digest;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    // sodium_bin2hex writes two digits per byte plus a terminating NUL, so the buffer holds 2n+1
    // characters and the NUL is popped; 32 bytes give 64 digits.
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

}  // namespace

Result<void> init_crypto() {
    if (sodium_init() < 0) return fail("libsodium could not be initialised");
    return {};
}

std::string new_node_token() {
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return to_hex(bytes.data(), bytes.size());
}

std::string new_node_id() {
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // As RFC 4122 sets out, byte 6's high nibble becomes 4 (the version) and byte 8's top two bits
    // become 10 (the variant); 0xd3 at byte 8 becomes 0x93.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    auto hex = to_hex(bytes.data(), bytes.size());
    // The 32 digits are split 8-4-4-4-12 with dashes, 36 characters in all.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string new_password(std::size_t length) {
    static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
    std::string password;
    password.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // randombytes_uniform draws without modulo bias, so each alphabet character is equally
        // likely.
        password.push_back(alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))]);
    }
    return password;
}

std::string hash_token(std::string_view token) {
    auto digest = blake2b(token);
    return to_hex(digest.data(), digest.size());
}

bool token_matches(std::string_view stored_hash, std::string_view presented) {
    auto presented_hash = hash_token(presented);
    // A stored hash of another length can never match, and checking first keeps sodium_memcmp
    // within both buffers.
    if (stored_hash.size() != presented_hash.size()) return false;
    return sodium_memcmp(stored_hash.data(), presented_hash.data(), presented_hash.size()) == 0;
}

bool pairing_code_matches(std::string_view expected, std::string_view presented) {
    auto expected_digest = blake2b(expected);
    auto presented_digest = blake2b(presented);
    // Both digests have a fixed length, so the comparison covers the same number of bytes whatever
    // the inputs; the empty check comes after it, so that case does the same work.
    bool same = sodium_memcmp(expected_digest.data(), presented_digest.data(), expected_digest.size()) == 0;
    return same && !expected.empty();
}

Result<std::string> hash_password(std::string_view password) {
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return fail("hashing the password ran out of memory");
    }
    // libsodium writes a NUL-terminated string into out, and the string is taken up to that NUL.
    return std::string(out.data());
}

bool password_matches(const std::string& stored_hash, std::string_view password) {
    // The parameters and salt are read back from stored_hash itself, which must be NUL-terminated,
    // hence the std::string.
    return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace ostrel::hub
