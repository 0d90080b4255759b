// Walks the front-end folder and packs each file: Brotli stream, content type, and the script hashes.
#include <brotli/encode.h>

#include <algorithm>

#include "asset_packer/packer.h"
#include "base/atomic_file.h"
#include "base/content_type.h"

namespace ostrel::tools::asset_packer {
namespace {

// A plain case-sensitive suffix test, so "/APP.JS" matches neither ".js" nor ".mjs".
bool has_extension(std::string_view key, std::initializer_list<std::string_view> extensions) {
    return std::any_of(extensions.begin(), extensions.end(), [&](std::string_view ext) { return key.ends_with(ext); });
}

}  // namespace

Result<std::vector<std::uint8_t>> compress(std::string_view bytes, int quality, bool text) {
    // The buffer gets Brotli's upper bound for this input, and a zero bound counts as failure.
    // `size` goes in as the capacity and comes back as the bytes written, which the resize keeps.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
    std::size_t size = out.size();
    if (size == 0 ||
        !BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
        return fail("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

Result<PackedTable> pack_folder(const std::filesystem::path& folder, const PackOptions& options) {
    std::error_code error;
    // The error_code overloads make a listing problem a returned failure instead of an exception.
    if (!std::filesystem::is_directory(folder, error)) {
        return failf("front-end folder {} does not exist", folder.string());
    }
    std::vector<std::filesystem::path> files;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    if (error) return failf("cannot list {}: {}", folder.string(), error.message());

    // Key order, so that the generated source does not depend on the order in which the folder is listed.
    std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) {
        // Generic strings use '/' on every platform, so the order is the same everywhere:
        // "css/app.css" sorts before "index.html".
        return a.lexically_relative(folder).generic_string() < b.lexically_relative(folder).generic_string();
    });

    PackedTable table;
    for (const auto& path : files) {
        PackedFile file;
        file.key = "/" + path.lexically_relative(folder).generic_string();
        file.content_type = std::string(content_type_for(file.key));
        std::string bytes = TRY_CONTEXT(read_whole_file(path), fmt::format("packing {}", file.key));
        // Includes are expanded before preparation, so the page hashes and unpacked_size describe
        // the final stored text. HTML pages add no global hash; only ".js" and ".mjs" files do,
        // hashed over their whole bytes.
        if (file.content_type.starts_with("text/html")) {
            bytes = TRY_CONTEXT(expand_includes(bytes, options.include_folder), fmt::format("packing {}", file.key));
            PreparedPage page = prepare_html(bytes);
            bytes = std::move(page.text);
            file.page_hashes = std::move(page.inline_script_hashes);
        } else if (has_extension(file.key, {".js", ".mjs"})) {
            table.global_hashes.push_back(sha256_source(bytes));
        }
        file.unpacked_size = bytes.size();
        // The "application/j" prefix also picks types such as "application/json", so they are
        // compressed in text mode.
        const bool text = file.content_type.starts_with("text/") || file.content_type.starts_with("application/j");
        // The key is added to any failure, so the message shows which file could not be
        // compressed.
        file.brotli = TRY_CONTEXT(compress(bytes, options.quality, text), fmt::format("packing {}", file.key));
        table.files.push_back(std::move(file));
    }
    return table;
}

}  // namespace ostrel::tools::asset_packer
