#include "static_files.h"

#include <algorithm>
#include <string>
#include <system_error>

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
        // Dotfiles (.env, .git, ...) are never part of a web UI; answer as if they were not there.
        if (segment.front() == '.') return {Kind::NotFound, {}};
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

}  // namespace ostrel::hub
