/*
 * Resolves request paths to files under the static folder's canonical root and remembers each
 * result per request path. open looks the path up under a shared lock and reuses the entry only
 * while a stat still gives the same Identity. Otherwise it drops the entry, and resolve_afresh
 * walks the path again, opens the file and confirms through /proc that the opened file lies under
 * the root. It then reads a small file into shared memory and stores the entry under an exclusive
 * lock. content_bytes_ is kept equal to the sum of remembered content sizes by both forget and
 * resolve_afresh.
 */
#include "static_files.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/content_type.h"

namespace ostrel::hub {
namespace {

bool inside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    // Compares whole path components, not characters. With root /srv/ui, /srv/ui/app.js is inside
    // because every root component matched, while /srv/uix/a is not, since "uix" differs from
    // "ui".
    auto [root_end, candidate_at] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    return root_end == root.end();
}

// Opens without following a FIFO or a device into a blocking open; the caller checks the type on the open file.
int open_for_reading(const char* path) {
    // O_NONBLOCK lets opening a FIFO return at once. O_CLOEXEC keeps the descriptor out of child
    // processes, and O_NOCTTY stops a terminal from becoming the controlling terminal.
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// The path the kernel has for an open file: the file actually opened, whatever was swapped in since it was
// resolved.
std::filesystem::path path_of_open(int fd) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    // Returns an empty path on failure, which resolve_afresh answers as Forbidden.
    return error ? std::filesystem::path{} : path;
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
    // Splits on '/' and drops empty and "." segments, so "/a//./b" becomes a/b. "/" leaves
    // relative empty, which resolves to the root's index.html.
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
    // canonical resolves every link and fails if any part is missing, so a folder without
    // index.html ends here as NotFound.
    auto resolved = std::filesystem::canonical(candidate, error);
    if (error) return {Kind::NotFound, {}};
    // A link leading out of the root is Forbidden rather than NotFound.
    if (!inside(root, resolved)) return {Kind::Forbidden, {}};
    if (!std::filesystem::is_regular_file(resolved, error)) return {Kind::NotFound, {}};
    return {Kind::Found, resolved};
}

bool StaticFolder::Identity::operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

StaticFolder::Identity StaticFolder::identity_of(const struct stat& info) {
    return Identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

StaticFile StaticFolder::open(std::string_view request_path) {
    std::shared_ptr<const Remembered> known;
    {
        std::shared_lock lock(mutex_);
        // Copying the shared_ptr keeps the entry alive after the lock is released, even if another
        // thread erases it meanwhile.
        if (auto found = remembered_.find(request_path); found != remembered_.end()) known = found->second;
    }
    if (known) {
        struct stat info {};
        if (known->content) {
            // stat follows the remembered path again. Any change in Identity, such as a newer
            // modification time, means the remembered bytes are stale.
            if (::stat(known->path.c_str(), &info) == 0 && identity_of(info) == known->identity) {
                return StaticFile{StaticLookup::Kind::Found, known->content, {}, known->content_type};
            }
        } else {
            FileBody file(open_for_reading(known->path.c_str()), 0);
            if (file && ::fstat(file.fd(), &info) == 0 && identity_of(info) == known->identity) {
                file.set_size(static_cast<std::uint64_t>(info.st_size));
                return StaticFile{StaticLookup::Kind::Found, nullptr, std::move(file), known->content_type};
            }
        }
        // A mismatch, or a file that can no longer be opened, drops the entry and takes the full
        // resolution path.
        forget(request_path);
    }
    return resolve_afresh(request_path);
}

void StaticFolder::forget(std::string_view request_path) {
    std::unique_lock lock(mutex_);
    if (auto found = remembered_.find(request_path); found != remembered_.end()) {
        if (found->second->content) content_bytes_ -= found->second->content->size();
        remembered_.erase(found);
    }
}

StaticFile StaticFolder::resolve_afresh(std::string_view request_path) {
    auto lookup = resolve_static_path(root_, request_path);
    if (lookup.kind != StaticLookup::Kind::Found) return StaticFile{lookup.kind, {}, {}, {}};
    if (before_open_) before_open_(lookup.file);
    FileBody file(open_for_reading(lookup.file.c_str()), 0);
    struct stat info {};
    // A failed open, a failed fstat, or a file that is not regular all answer NotFound. The open
    // flags let a FIFO or device open, so the type check is what excludes them.
    if (!file || ::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return StaticFile{StaticLookup::Kind::NotFound, {}, {}, {}};
    }
    // The check above looked at the path; this looks at the file that was opened, in case a folder on the way was
    // swapped for a link in between.
    auto opened = path_of_open(file.fd());
    if (opened.empty() || !inside(root_, opened)) return StaticFile{StaticLookup::Kind::Forbidden, {}, {}, {}};
    auto size = static_cast<std::uint64_t>(info.st_size);
    file.set_size(size);
    auto entry = std::make_shared<Remembered>(
        Remembered{opened.native(), identity_of(info), std::string(content_type_for(opened.native())), nullptr});
    if (size <= limits_.small_file_bytes) {
        auto bytes = std::make_shared<std::string>(size, '\0');
        // pread does not move the file offset, so if the bytes are not kept, the same descriptor
        // is still handed over positioned at the start.
        auto got = ::pread(file.fd(), bytes->data(), bytes->size(), 0);
        struct stat after {};
        // Kept only when read whole and unchanged while it was read.
        if (got == static_cast<ssize_t>(size) && ::fstat(file.fd(), &after) == 0 &&
            identity_of(after) == entry->identity) {
            entry->content = std::move(bytes);
        }
    }
    StaticFile answer{StaticLookup::Kind::Found, entry->content, {}, entry->content_type};
    // Large files, and small ones that changed while being read, are answered from the open
    // descriptor. The entry itself keeps only the path and Identity, never the descriptor.
    if (!entry->content) answer.body = std::move(file);
    std::unique_lock lock(mutex_);
    // Past either limit, the whole map is dropped rather than one entry. With a 16 MiB budget and
    // 15.99 MiB already held, a 64 KiB file empties the map first.
    if (remembered_.size() >= limits_.paths ||
        (entry->content && content_bytes_ + entry->content->size() > limits_.content_bytes)) {
        remembered_.clear();
        content_bytes_ = 0;
    }
    // Another thread may have stored this path since the lookup, and emplace would keep that older
    // entry, so it is erased first and its bytes subtracted.
    if (auto found = remembered_.find(request_path); found != remembered_.end()) {
        if (found->second->content) content_bytes_ -= found->second->content->size();
        remembered_.erase(found);
    }
    if (entry->content) content_bytes_ += entry->content->size();
    remembered_.emplace(std::string(request_path), std::move(entry));
    return answer;
}

}  // namespace ostrel::hub
