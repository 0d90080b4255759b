// Hash sources for the content-security policy.
#include <sodium.h>

#include "asset_packer/packer.h"

namespace ostrel::tools::asset_packer {

std::string sha256_source(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // libsodium sizes the buffer for the 32-byte digest in standard padded base64, with room for
    // the terminating zero. fmt then prints the array as a C string.
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return fmt::format("'sha256-{}'", base64);
}

}  // namespace ostrel::tools::asset_packer
