/*
 * Reads minisign public-key and signature files and checks a package against them with libsodium's
 * Ed25519. The key argument is base64 of a whole key file, whose second line is base64 again.
 * verify_minisign_file first checks the key ID and the global signature over the signature plus
 * its trusted comment. It then checks the package itself, either through a streamed BLAKE2b hash
 * (prehashed signatures) or over the whole mapped file (legacy ones). signed_version then takes
 * the version field out of a verified trusted comment.
 */
#include "framework/linux/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace ostrel::framework::linux_update {
namespace {

constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::string_view what) {
    // Every 4 base64 characters give at most 3 bytes, plus slack for a short last group: 56
    // characters give a 45-byte buffer for at most 42 bytes.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are to be ignored, and the end pointer must reach the end of the text, so
    // whitespace or trailing junk is refused instead of being cut off.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return failf("{} is not base64", what);
    }
    // Shrinks to the bytes actually decoded.
    bytes.resize(length);
    return bytes;
}

// Splits text into lines at "\n" (a "\r" before it is dropped); a final line break ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // "a\r\nb\n" gives "a" and "b"; an empty line in the middle stays as an empty entry, and empty
    // text gives no lines.
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Closes its descriptor when it goes out of scope, so every early return releases the open
// package.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void> verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature, int fd) {
    crypto_generichash_state state;
    // Unkeyed BLAKE2b with the 64-byte maximum output; for a prehashed signature, Ed25519 signs
    // this digest instead of the file.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    for (;;) {
        // Reads the file in 64 KiB pieces, so the package is never held whole; an interrupted read
        // is retried.
        const auto count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(ChainedError::from_errno(errno).context("reading the package"));
        }
        if (count == 0) break;
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(count));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
        return fail("the package's signature does not match its content");
    }
    return {};
}

Result<void> verify_legacy(const MinisignPublicKey& key, const MinisignSignature& signature, int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail(ChainedError::from_errno(errno).context("reading the package"));
    const auto size = static_cast<std::size_t>(status.st_size);
    const unsigned char* data = nullptr;
    void* mapping = MAP_FAILED;
    // mmap refuses a length of zero, so an empty file is verified as a null pointer with size 0
    // and no mapping.
    if (size > 0) {
        mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping == MAP_FAILED) return fail(ChainedError::from_errno(errno).context("mapping the package"));
        data = static_cast<const unsigned char*>(mapping);
    }
    const int verified = crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data());
    // Unmapped before the result is checked, so the mapping is released on a failed check too.
    if (mapping != MAP_FAILED) ::munmap(mapping, size);
    if (verified != 0) return fail("the package's signature does not match its content");
    return {};
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::string text;
    // Prints the bytes from last to first in upper-case hex: bytes 01 02 03 04 05 06 07 08 print
    // as "0807060504030201".
    for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) text += fmt::format("{:02X}", *byte);
    return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_key_file) {
    if (sodium_init() < 0) return fail("libsodium cannot start");
    const auto file = TRY_CONTEXT(decode_base64(base64_key_file, "the key"), "the update public key");
    const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
        return fail("the update public key is not a minisign public-key file");
    }
    const auto blob = TRY_CONTEXT(decode_base64(lines[1], "its key line"), "the update public key");
    // 42 bytes are the 2 algorithm bytes "Ed", the 8-byte key ID copied from offset 2, and the
    // 32-byte key copied from offset 10.
    if (blob.size() != 42 || blob[0] != 'E' || blob[1] != 'd') {
        return fail("the update public key is not a minisign Ed25519 key");
    }
    MinisignPublicKey key;
    std::copy_n(blob.begin() + 2, 8, key.key_id.begin());
    std::copy_n(blob.begin() + 10, 32, key.key.begin());
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    if (sodium_init() < 0) return fail("libsodium cannot start");
    if (text.empty()) return fail("the package has no signature");
    const auto lines = lines_of(text);
    // Exactly four lines: untrusted comment, signature, trusted comment, global signature.
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with(kTrustedCommentPrefix)) {
        return fail("the package's signature is not a minisign signature file");
    }
    const auto blob = TRY_CONTEXT(decode_base64(lines[1], "the signature line"), "the package's signature");
    // 74 bytes are 2 algorithm bytes, an 8-byte key ID and a 64-byte signature; "ED" marks a
    // prehashed signature and "Ed" a legacy one.
    if (blob.size() != 74 || blob[0] != 'E' || (blob[1] != 'D' && blob[1] != 'd')) {
        return fail("the package's signature is not a minisign Ed25519 signature");
    }
    MinisignSignature signature;
    signature.prehashed = blob[1] == 'D';
    std::copy_n(blob.begin() + 2, 8, signature.key_id.begin());
    std::copy_n(blob.begin() + 10, 64, signature.signature.begin());
    signature.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
    const auto global = TRY_CONTEXT(decode_base64(lines[3], "the global signature line"), "the package's signature");
    if (global.size() != 64) return fail("the package's global signature has the wrong length");
    std::copy(global.begin(), global.end(), signature.global_signature.begin());
    return signature;
}

Result<void> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
    // Compared first, so a package signed with another key is reported as such, not as a bad
    // signature.
    if (signature.key_id != key.key_id) {
        return failf("the package is signed with another key ({}, not the trusted {})", key_id_text(signature.key_id),
                     key_id_text(key.key_id));
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment's text,
    // so neither can be swapped without breaking it.
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0) {
        return fail("the signature's trusted comment does not match its global signature");
    }
    return {};
}

Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& file) {
    // The signature's own integrity is checked before the package is opened or read.
    TRY(verify_trusted_comment(key, signature));
    FileDescriptor package{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (package.fd < 0) return fail(ChainedError::from_errno(errno).context("opening the package"));
    return signature.prehashed ? verify_prehashed(key, signature, package.fd)
                               : verify_legacy(key, signature, package.fd);
}

Result<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    std::optional<std::string_view> version;
    while (!trusted_comment.empty()) {
        // Fields are split at each space or tab, so runs of blanks give empty fields, which are
        // skipped: "timestamp:1 version:2.0 file:x" gives "2.0".
        const auto end = trusted_comment.find_first_of(" \t");
        const auto field = trusted_comment.substr(0, end);
        if (field.starts_with(kField)) {
            if (version) return fail("the signature's trusted comment names more than one version");
            version = field.substr(kField.size());
        }
        if (end == std::string_view::npos) break;
        trusted_comment.remove_prefix(end + 1);
    }
    // A bare "version:" counts as naming no version.
    if (!version || version->empty()) return fail("the signature's trusted comment names no version");
    return std::string(*version);
}

}  // namespace ostrel::framework::linux_update
