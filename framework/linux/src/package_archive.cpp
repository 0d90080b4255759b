#include "framework/linux/package_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

namespace ostrel::framework::linux_update {
namespace {

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};

// The path's components, with "." and empty ones dropped. nullopt when a component is "..".
std::optional<std::vector<std::string_view>> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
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
    info.mode = static_cast<unsigned>(archive_entry_mode(entry)) & 07777U;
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
        if (parts->empty() || !link_stays_inside(*parts, target)) {
            return refuse("a symbolic link that leads outside the application folder");
        }
    }
    return {};
}

Result<void> extract_package(const std::filesystem::path& archive_path, const std::filesystem::path& staging) {
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return fail("libarchive cannot start");
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    // Never through a symbolic link (a link written earlier cannot redirect a later entry), never ".." or an
    // absolute path (checked above as well), no owners, no set-id bits.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), std::size_t{1} << 16) != ARCHIVE_OK) {
        return failf("the package is not an archive: {}", archive_error_string(reader.get()));
    }
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK)
            return failf("the package is not a readable archive: {}", archive_error_string(reader.get()));
        const auto info = entry_info(entry);
        TRY(check_archive_entry(info));
        archive_entry_set_pathname(entry, (staging / info.path).c_str());
        archive_entry_set_perm(entry, info.mode & 0777U);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return failf("package entry \"{}\": {}", info.path, archive_error_string(writer.get()));
        }
        if (info.kind == ArchiveEntryInfo::Kind::File) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK) {
                    return failf("package entry \"{}\": {}", info.path, archive_error_string(reader.get()));
                }
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return failf("package entry \"{}\": {}", info.path, archive_error_string(writer.get()));
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return failf("package entry \"{}\": {}", info.path, archive_error_string(writer.get()));
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return failf("finishing the staging folder: {}", archive_error_string(writer.get()));
    }
    return {};
}

}  // namespace ostrel::framework::linux_update
