#pragma once
// Maps a request path to a file inside the static folder. Nothing outside that folder is ever served: ".."
// segments are refused outright, and the resolved file (symbolic links followed) must still lie inside the
// folder's own resolved path.

#include <cstddef>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/stat.h>

#include "http_server.h"

namespace ostrel::hub {

struct StaticLookup {
    enum class Kind { Found, NotFound, Forbidden };
    Kind kind = Kind::NotFound;
    std::filesystem::path file;  // set when Found
};

// `root` must be the static folder's canonical path; `request_path` is the decoded path of the request.
// A folder is answered with its index.html. Names starting with "." (dotfiles and dot-folders) are not found.
StaticLookup resolve_static_path(const std::filesystem::path& root, std::string_view request_path);

// A file of the static folder, opened for sending.
struct StaticFile {
    StaticLookup::Kind kind = StaticLookup::Kind::NotFound;
    FileBody body;             // open when Found
    std::string content_type;  // when Found
};

// The static folder with what it has resolved remembered: a request path seen before opens the file it led to
// and checks that the open file is the very one that was checked then (device, inode, size, modification and
// change times: a file replaced, renamed, re-linked or written no longer matches) instead of resolving every
// component of the path again. Anything that does not match is resolved afresh. Thread-safe.
class StaticFolder {
public:
    // `root` must be the folder's canonical path.
    explicit StaticFolder(std::filesystem::path root, std::size_t max_remembered = 1024)
        : root_(std::move(root)), max_remembered_(max_remembered) {}

    StaticFile open(std::string_view request_path);

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Identity& other) const;
    };
    struct Remembered {
        std::string path;  // canonical
        Identity identity;
        std::string content_type;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    static Identity identity_of(const struct stat& info);
    StaticFile resolve_afresh(std::string_view request_path);

    std::filesystem::path root_;
    std::size_t max_remembered_;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, Remembered, Hash, std::equal_to<>> remembered_;
};

}  // namespace ostrel::hub
