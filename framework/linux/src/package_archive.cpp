/*
 * Unpacks a tar package into a staging folder and refuses anything that could reach outside it.
 * extract_package sets a byte budget from the package's size and the disk's free space, then opens
 * a libarchive reader limited to gzip, xz and zstd tar inside the staging folder. unpack_here
 * reads each header into an ArchiveEntryInfo and has check_archive_entry judge it. It charges the
 * entry and its data to the budget, drops write bits for group and others, and hands the entry to
 * the staging writer. Once everything is unpacked, check_staged_links walks the tree again and
 * resolves every symbolic link through the links that now exist, which the per-entry check cannot
 * see.
 */
#include "framework/linux/package_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "framework/linux/disk_space.h"
#include "framework/linux/staging_writer.h"

namespace ostrel::framework::linux_update {
namespace fs = std::filesystem;
namespace {

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// The path's components, with "." and empty ones dropped. nullopt when a component is "..".
std::optional<std::vector<std::string_view>> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        // "a/./b//c" gives a, b and c; any ".." refuses the whole path, even where it would stay
        // inside.
        const auto end = path.find('/');
        const auto part = path.substr(0, end);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        if (end == std::string_view::npos) break;
        path.remove_prefix(end + 1);
    }
    return parts;
}

// Whether `target`, read from the folder that holds the link, stays inside the root.
bool link_stays_inside(const std::vector<std::string_view>& link_path, std::string_view target) {
    // Depth of the folder the link sits in.
    std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(link_path.size()) - 1;
    // Judged on the text alone: a link at "a/b/l" starts at depth 1, and "../x" reaches depth 0
    // while "../../x" reaches -1 and is refused. Links met on the way are judged later by
    // check_staged_link.
    while (!target.empty()) {
        const auto end = target.find('/');
        const auto part = target.substr(0, end);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (end == std::string_view::npos) break;
        target.remove_prefix(end + 1);
    }
    return true;
}

ArchiveEntryInfo entry_info(archive_entry* entry) {
    ArchiveEntryInfo info;
    const char* path = archive_entry_pathname(entry);
    info.path = path != nullptr ? path : "";
    // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file-type
    // bits.
    info.mode = static_cast<unsigned>(archive_entry_mode(entry)) & 07777U;
    // Recorded whatever the entry's type, so a hard link is refused even when it looks like a
    // plain file.
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) info.hard_link = hard;
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
            info.kind = ArchiveEntryInfo::Kind::File;
            break;
        case AE_IFDIR:
            info.kind = ArchiveEntryInfo::Kind::Folder;
            break;
        case AE_IFLNK:
            info.kind = ArchiveEntryInfo::Kind::SymbolicLink;
            if (const char* target = archive_entry_symlink(entry); target != nullptr) info.link_target = target;
            break;
        default:
            info.kind = ArchiveEntryInfo::Kind::Other;
            break;
    }
    return info;
}

}  // namespace

Result<void> check_archive_entry(const ArchiveEntryInfo& entry) {
    auto refuse = [&](std::string_view why) { return failf("package entry \"{}\": {}", entry.path, why); };
    // Checks run from the cheapest up, and the first one that fails names its reason.
    if (entry.path.empty()) return refuse("an empty path");
    if (entry.path.front() == '/') return refuse("an absolute path");
    const auto parts = components(entry.path);
    if (!parts) return refuse("a \"..\" in its path");
    if (entry.hard_link) return refuse("a hard link");
    if (entry.kind == ArchiveEntryInfo::Kind::Other) return refuse("not a file, folder or symbolic link");
    if ((entry.mode & (S_ISUID | S_ISGID)) != 0) return refuse("a set-user-ID or set-group-ID bit");
    if (entry.kind == ArchiveEntryInfo::Kind::SymbolicLink) {
        const std::string_view target = entry.link_target ? *entry.link_target : std::string_view();
        if (target.empty()) return refuse("a symbolic link without a target");
        if (target.front() == '/') return refuse("a symbolic link to an absolute path");
        // A link whose path has no components (such as "./") would be the root itself, and gives a
        // starting depth of -1, so it is refused before depth is measured.
        if (parts->empty() || !link_stays_inside(*parts, target)) {
            return refuse("a symbolic link that leads outside the application folder");
        }
    }
    return {};
}

namespace {

// Judges one link of the staged tree by what it resolves to there: every component is looked up in the tree, and a
// component that is itself a link is replaced by its target, as the kernel would do. A component that does not
// exist is taken as a plain folder, which can only make the judgement stricter.
Result<void> check_staged_link(const fs::path& root, const fs::path& link) {
    const auto refuse = [&](std::string_view why) {
        return failf("package entry \"{}\": {}", link.generic_string(), why);
    };
    // `where` and `pending` together describe the path walked so far: the folders already reached
    // and the components still to resolve.
    constexpr int kMaxLinkExpansions = 40;  // the kernel's own bound (ELOOP)
    std::vector<std::string> where;         // the folder reached so far, relative to the root
    for (const auto& part : link.parent_path()) where.push_back(part.string());
    std::deque<std::string> pending;
    const auto push_target = [&](const fs::path& target) {
        std::vector<std::string> parts;
        for (const auto& part : target) parts.push_back(part.string());
        // A link's components go in front, so they resolve before whatever followed the link in
        // the path, as the kernel resolves them.
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    std::error_code error;
    auto target = fs::read_symlink(root / link, error);
    if (error) return refuse(fmt::format("its target cannot be read: {}", error.message()));
    if (target.is_absolute()) return refuse("a symbolic link to an absolute path");
    push_target(target);
    // The link being judged counts as the first of the allowed expansions.
    int expansions = 1;
    while (!pending.empty()) {
        const auto part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == "." || part == "/") continue;
        if (part == "..") {
            // A ".." from the root leaves the application folder.
            if (where.empty()) return refuse("a symbolic link that leads outside the application folder");
            where.pop_back();
            continue;
        }
        where.push_back(part);
        fs::path reached = root;
        for (const auto& step : where) reached /= step;
        const auto status = fs::symlink_status(reached, error);
        // A component that is missing or is no link stays in `where` as a folder.
        if (error || !fs::is_symlink(status)) continue;
        if (++expansions > kMaxLinkExpansions) return refuse("a loop of symbolic links");
        auto next = fs::read_symlink(reached, error);
        if (error) return refuse(fmt::format("a link on its way cannot be read: {}", error.message()));
        if (next.is_absolute()) return refuse("a symbolic link that leads outside the application folder");
        where.pop_back();
        push_target(next);
    }
    return {};
}

// Unpacks every entry into the calling thread's current folder, counting what it writes against `budget`.
Result<void> unpack_here(archive* reader, std::uint64_t budget, const std::string& budget_reason) {
    auto writer = make_staging_writer();
    if (!writer) return fail("libarchive cannot start");
    std::uint64_t unpacked = 0;
    const auto charge = [&](std::uint64_t bytes, const std::string& path) -> Result<void> {
        unpacked += bytes;
        if (unpacked > budget) {
            return failf("package entry \"{}\": the package unpacks to more than {} bytes, {}", path, budget,
                         budget_reason);
        }
        return {};
    };
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK)
            return failf("the package is not a readable archive: {}", archive_error_string(reader));
        const auto info = entry_info(entry);
        TRY(check_archive_entry(info));
        // Each entry costs a fixed amount besides its data, so many empty entries use up the
        // budget too.
        TRY(charge(kUnpackedEntryCost, info.path));
        // Nothing in the application folder is writable by anyone but its owner, whatever the package says.
        archive_entry_set_perm(entry, info.mode & 0755U);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return failf("package entry \"{}\": {}", info.path, archive_error_string(writer.get()));
        }
        if (info.kind == ArchiveEntryInfo::Kind::File) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                // Blocks carry their offset, so the writer can place sparse data where it belongs.
                const int read = archive_read_data_block(reader, &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK) {
                    return failf("package entry \"{}\": {}", info.path, archive_error_string(reader));
                }
                // Charged before the block is written, so the budget is never exceeded on disk.
                TRY(charge(size, info.path));
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return failf("package entry \"{}\": {}", info.path, archive_error_string(writer.get()));
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return failf("package entry \"{}\": {}", info.path, archive_error_string(writer.get()));
        }
    }
    // Closing finishes the writer's work, and its failure is reported like an entry's.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return failf("finishing the staging folder: {}", archive_error_string(writer.get()));
    }
    return {};
}

}  // namespace

Result<void> check_staged_links(const fs::path& staging) {
    std::error_code error;
    // The error-code forms keep a problem in the tree from throwing; the loop stops at the first
    // error and reports it below.
    for (fs::recursive_directory_iterator item(staging, error), end; !error && item != end; item.increment(error)) {
        // is_symlink does not follow the link, and the path passed on is relative to the staging
        // root, as check_staged_link expects.
        if (item->is_symlink(error)) TRY(check_staged_link(staging, item->path().lexically_relative(staging)));
    }
    if (error) return failf("reading the staging folder: {}", error.message());
    return {};
}

Result<void> extract_package(const fs::path& archive_path, const fs::path& staging) {
    std::error_code error;
    const std::uint64_t package_size = fs::file_size(archive_path, error);
    if (error) return failf("reading the package: {}", error.message());
    const std::uint64_t free_space = TRY(free_bytes(staging));
    // Clamped at 0 so a disk already under the margin gives a budget of 0 instead of a wrapped
    // huge number.
    const std::uint64_t by_free_space = free_space > kFreeSpaceMargin ? free_space - kFreeSpaceMargin : 0;
    const std::uint64_t by_ratio = std::max(kUnpackedFloor, package_size * kUnpackedSizeRatio);
    // The smaller limit wins, with a tie going to the ratio, and the message names whichever one
    // applied.
    const bool ratio_bounds = by_ratio <= by_free_space;
    const std::uint64_t budget = ratio_bounds ? by_ratio : by_free_space;
    const std::string budget_reason = ratio_bounds
                                          ? fmt::format("{} times its size", kUnpackedSizeRatio)
                                          : fmt::format("which would leave less than {} free on the disk of {}",
                                                        size_text(kFreeSpaceMargin), staging.parent_path().string());

    // The reader is made on the unpacking thread too, so that it takes that thread's UTF-8 locale for names.
    TRY(in_folder(staging, [&]() -> Result<void> {
        std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
        if (!reader) return fail("libarchive cannot start");
        // The compressions a package may use, and no other: each one more is more code facing a hostile package.
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_filter_xz(reader.get());
        archive_read_support_filter_zstd(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_gnutar(reader.get());
        // Reads the package in 64 KiB blocks.
        if (archive_read_open_filename(reader.get(), archive_path.c_str(), std::size_t{1} << 16) != ARCHIVE_OK) {
            return failf("the package is not an archive: {}", archive_error_string(reader.get()));
        }
        return unpack_here(reader.get(), budget, budget_reason);
    }));
    // The folder's own entry ("./") may have carried its mode: its owner must still be able to replace it later.
    fs::permissions(staging, fs::perms::owner_all, fs::perm_options::add, error);
    if (error) return failf("opening the staging folder to its owner: {}", error.message());
    // Runs only after every entry exists, since a link may pass through links unpacked after it.
    return check_staged_links(staging);
}

}  // namespace ostrel::framework::linux_update
