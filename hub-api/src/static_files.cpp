#include "static_files.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <utility>

namespace ostrel::hub {
namespace {

bool inside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    auto [root_end, candidate_at] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    return root_end == root.end();
}

}  // namespace

StaticLookup resolve_static_path(const std::filesystem::path& root, std::string_view request_path) {
    using Kind = StaticLookup::Kind;
    if (request_path.empty() || request_path.front() != '/') return {Kind::Forbidden, {}};
    if (request_path.find('\0') != std::string_view::npos || request_path.find('\\') != std::string_view::npos) {
        return {Kind::Forbidden, {}};
    }
    std::filesystem::path relative;
    std::string_view rest = request_path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return {Kind::Forbidden, {}};
        relative /= std::string(segment);
    }

    std::error_code error;
    auto candidate = root / relative;
    if (std::filesystem::is_directory(candidate, error)) candidate /= "index.html";
    auto resolved = std::filesystem::canonical(candidate, error);
    if (error) return {Kind::NotFound, {}};
    if (!inside(root, resolved)) return {Kind::Forbidden, {}};
    if (!std::filesystem::is_regular_file(resolved, error)) return {Kind::NotFound, {}};
    return {Kind::Found, resolved};
}

std::string_view content_type_for(const std::filesystem::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    auto extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, type] : types) {
        if (ext == extension) return type;
    }
    return "application/octet-stream";
}

}  // namespace ostrel::hub
