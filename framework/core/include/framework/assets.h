#pragma once
// Embedded web assets: the table that a build step generates from the application's front-end folder, the
// lookup of a request path with its fallbacks, and the content-security policy written for each served page.
//
// The table is constant data. Every value is one Brotli stream that is unpacked only when it is requested,
// into memory owned by the request. Lookups go through an open-addressing slot array that the build step
// computes, so start-up does no work for the table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::framework {

// Placeholders that the build step writes into stored HTML pages and that serving replaces by fresh nonces.
// Only the packer and the server have to agree on their text.
inline constexpr std::string_view kStyleNoncePlaceholder = "__WEBVIEW_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__WEBVIEW_SCRIPT_NONCE__";

// One source that extends a directive of the policy, e.g. "'sha256-...='".
struct PolicyHash {
    enum class Kind : std::uint8_t { Script, Style };
    Kind kind = Kind::Script;
    std::string_view source;  // written with its single quotes
};

struct AssetEntry {
    std::string_view key;                     // "/" + path relative to the front-end folder, e.g. "/splash.html"
    std::string_view content_type;            // e.g. "text/html; charset=utf-8"
    std::span<const std::uint8_t> brotli;     // the file as one Brotli stream
    std::size_t unpacked_size = 0;            // exact size of the unpacked file
    std::span<const PolicyHash> page_hashes;  // HTML pages: hashes of their inline scripts, in document order
};

// Slot value for an empty slot of the lookup array.
inline constexpr std::int32_t kEmptyAssetSlot = -1;

struct AssetTable {
    std::span<const AssetEntry> entries;
    // Open addressing with linear probing; the size is a power of two, larger than the entry count. Each slot
    // holds an index into `entries` or kEmptyAssetSlot.
    std::span<const std::int32_t> slots;
    // Hashes of every script file of the table; they extend the policy of every HTML page.
    std::span<const PolicyHash> global_hashes;

    // The entry whose key is exactly `key` (byte for byte, with case), or null.
    [[nodiscard]] const AssetEntry* find(std::string_view key) const;
};

// The hash that places a key in the slot array (FNV-1a, 64 bit). The build step uses the same function.
[[nodiscard]] std::uint64_t asset_key_hash(std::string_view key);

// Builds the slot array for `entries`. Fails on a duplicate key.
[[nodiscard]] Result<std::vector<std::int32_t>> build_asset_slots(std::span<const AssetEntry> entries);

// Unpacks one entry into a new buffer. Fails when the value is not a Brotli stream of the recorded size.
[[nodiscard]] Result<std::vector<std::uint8_t>> unpack_asset(const AssetEntry& entry);

// Maps a request path (still percent-encoded, without query or fragment) to the entry that serves it:
// the path itself, then with ".html", then with "/index.html", then "/index.html". Null when none exists.
[[nodiscard]] const AssetEntry* resolve_asset_path(const AssetTable& table, std::string_view path);

// Percent-decodes a path. Malformed escapes stay as they are.
[[nodiscard]] std::string percent_decode_path(std::string_view path);

// The hashes that extend a page's policy: the table's global hashes, then the page's own list.
[[nodiscard]] std::vector<PolicyHash> policy_hashes_for(const AssetTable& table, const AssetEntry& entry);

// The nonces written into one served page, in the order they were written.
struct PageNonces {
    std::vector<std::uint64_t> script;
    std::vector<std::uint64_t> style;
};

// Replaces every nonce placeholder of `page` with a fresh random number (one per occurrence) and returns the
// numbers it wrote.
[[nodiscard]] Result<PageNonces> fill_nonce_placeholders(std::string& page);

// Writes the policy of a served page from the configured policy (directives separated by ";", sources by
// white space): "script-src" and "style-src" gain "'self'" when they lack it, then one nonce source per nonce,
// then the hashes of their kind. A directive that is not configured is created when it gains sources.
[[nodiscard]] std::string write_content_security_policy(std::string_view configured, std::span<const PolicyHash> hashes,
                                                        const PageNonces& nonces);

struct ServedAsset {
    std::string key;  // the key that answered the request, which may differ from the requested path
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;  // "Content-Security-Policy" for HTML pages
};

inline constexpr std::string_view kAssetNotFound = "asset not found";

// Serves one request path from the table. HTML pages get fresh nonces in place of their placeholders and a
// "Content-Security-Policy" header built from `csp_template` (none when the template is empty). A path that
// resolves to nothing fails with the plain text "asset not found" (see is_asset_not_found).
[[nodiscard]] Result<ServedAsset> serve_asset(const AssetTable& table, const std::string& csp_template,
                                              std::string_view path);

[[nodiscard]] bool is_asset_not_found(const ChainedError& error);

}  // namespace ostrel::framework
