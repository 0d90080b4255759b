#pragma once
// Maps a request path to a file inside the static folder. Nothing outside that folder is ever served: ".."
// segments are refused outright, and the resolved file (symbolic links followed) must still lie inside the
// folder's own resolved path.

#include <filesystem>
#include <string_view>

namespace ostrel::hub {

struct StaticLookup {
    enum class Kind { Found, NotFound, Forbidden };
    Kind kind = Kind::NotFound;
    std::filesystem::path file;  // set when Found
};

// `root` must be the static folder's canonical path; `request_path` is the decoded path of the request.
// A folder is answered with its index.html. Names starting with "." (dotfiles and dot-folders) are not found.
StaticLookup resolve_static_path(const std::filesystem::path& root, std::string_view request_path);

}  // namespace ostrel::hub
