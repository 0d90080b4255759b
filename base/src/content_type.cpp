/*
 * Maps a file path to the Content-Type header value for its extension, falling back to a generic
 * binary type when the extension is unknown or missing.
 */
#include "base/content_type.h"

#include <array>
#include <string>
#include <utility>

#include "base/text.h"

namespace ostrel {

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
    }};
    // Only the last path segment is searched for a dot, so "a.b/readme" has no extension instead
    // of ".b/readme".
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        // Matching ignores case: "INDEX.HTML" lowers to ".html" and matches. A name ending in a
        // dot yields "." and matches nothing.
        const std::string extension = ascii_lowercase(name.substr(dot));
        for (const auto& [ext, type] : kTypes) {
            if (ext == extension) return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace ostrel
