#pragma once
// The asset packer: reads the built front-end folder and writes a C++ source that defines the embedded asset
// table (Brotli-compressed files, content types, script hashes, the lookup slots).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::tools::asset_packer {

// "'sha256-<standard base64 with padding>'" of the bytes: a hash source of a content-security policy.
[[nodiscard]] std::string sha256_source(std::string_view bytes);

// An HTML page as it is stored: every style element carries the style-nonce placeholder as its nonce, and
// the hash sources of its inline scripts (no "src", non-empty text), in document order.
struct PreparedPage {
    std::string text;
    std::vector<std::string> inline_script_hashes;
};
[[nodiscard]] PreparedPage prepare_html(std::string_view source);

// The page with every `<!--#include file="NAME" -->` replaced by the text of NAME in `folder` (its last line
// break dropped). NAME is a plain file name; includes do not nest. A page without the directive is unchanged
// and needs no folder.
[[nodiscard]] Result<std::string> expand_includes(std::string_view page,
                                                  const std::optional<std::filesystem::path>& folder);

struct PackedFile {
    std::string key;  // "/" + path relative to the folder
    std::string content_type;
    std::vector<std::uint8_t> brotli;
    std::size_t unpacked_size = 0;
    std::vector<std::string> page_hashes;  // HTML pages only
};

struct PackedTable {
    std::vector<PackedFile> files;           // sorted by key
    std::vector<std::string> global_hashes;  // one per ".js" and ".mjs" file, in key order
};

struct PackOptions {
    int quality = 11;  // Brotli quality, 0..11
    // Where the shared pieces that HTML pages include are; never packed themselves.
    std::optional<std::filesystem::path> include_folder;
};

// Packs every regular file under `folder`, recursively; HTML pages with their includes expanded.
[[nodiscard]] Result<PackedTable> pack_folder(const std::filesystem::path& folder, const PackOptions& options = {});

// Brotli-compresses one file's bytes as a single stream.
[[nodiscard]] Result<std::vector<std::uint8_t>> compress(std::string_view bytes, int quality, bool text);

// The C++ source that defines `<qualified_function>()` returning a reference to the table. The function
// name may carry a namespace, e.g. "ostrel::app::embedded_assets".
[[nodiscard]] Result<std::string> emit_table_source(const PackedTable& table, std::string_view qualified_function);

}  // namespace ostrel::tools::asset_packer
