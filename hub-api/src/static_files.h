#pragma once
// Maps a request path to a file inside the static folder. Nothing outside that folder is ever served: ".."
// segments are refused outright, and the resolved file (symbolic links followed) must still lie inside the
// folder's own resolved path.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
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

// A file of the static folder, ready for sending: a small file's bytes as remembered, or a larger file opened.
struct StaticFile {
    StaticLookup::Kind kind = StaticLookup::Kind::NotFound;
    std::shared_ptr<const std::string> content;  // when Found and small
    FileBody body;                               // when Found and not small
    std::string content_type;                    // when Found
};

// The static folder with what it has resolved remembered: a request path seen before is checked with one stat of
// the file it led to, and used only while that file is the very one that was checked then (device, inode, size,
// modification and change times: a file replaced, renamed, re-linked or written no longer matches). Anything that
// does not match is resolved afresh, every component of its path checked again. The bytes of small files are
// remembered with them, shared by every request (a bounded total); larger files are opened and checked on the
// open file each time. Thread-safe.
class StaticFolder {
public:
    struct Limits {
        std::size_t paths = 1024;
        std::size_t small_file_bytes = std::size_t{64} * 1024;
        std::size_t content_bytes = std::size_t{16} * 1024 * 1024;  // all remembered bytes together
    };

    // Called with the resolved file just before it is opened: tests use it to change the folder in between, as
    // a hostile writer could.
    using BeforeOpen = std::function<void(const std::filesystem::path& resolved)>;

    // `root` must be the folder's canonical path.
    StaticFolder(std::filesystem::path root, Limits limits, BeforeOpen before_open = {})
        : root_(std::move(root)), limits_(limits), before_open_(std::move(before_open)) {}
    explicit StaticFolder(std::filesystem::path root) : StaticFolder(std::move(root), Limits{}) {}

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
        std::shared_ptr<const std::string> content;  // small files only
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    static Identity identity_of(const struct stat& info);
    StaticFile resolve_afresh(std::string_view request_path);
    void forget(std::string_view request_path);

    std::filesystem::path root_;
    Limits limits_;
    BeforeOpen before_open_;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const Remembered>, Hash, std::equal_to<>> remembered_;
    std::size_t content_bytes_ = 0;
};

}  // namespace ostrel::hub
