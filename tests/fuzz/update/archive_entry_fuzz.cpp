// libFuzzer over the checks of update-package entries. The input is split into fields (kind, mode, path, link
// target); an accepted entry is checked against an independent reading: its path and, for a link, the link's
// target resolved from the link's folder must stay inside the application folder.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/linux/package_archive.h"

namespace {

bool inside(const std::filesystem::path& path) {
    const auto normal = path.lexically_normal();
    if (normal.is_absolute()) return false;
    const auto first = normal.begin();
    return first == normal.end() || *first != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ostrel::framework::linux_update::ArchiveEntryInfo;
    if (size < 3) return 0;
    ArchiveEntryInfo entry;
    entry.kind = static_cast<ArchiveEntryInfo::Kind>(data[0] % 4);
    entry.mode = static_cast<unsigned>(data[1] | (data[2] << 8)) & 07777U;
    const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
    const auto split = rest.find('\0');
    entry.path = rest.substr(0, split);
    if (split != std::string::npos) {
        const std::string second = rest.substr(split + 1);
        if (entry.kind == ArchiveEntryInfo::Kind::SymbolicLink) {
            entry.link_target = second;
        } else if (!second.empty() && second[0] == 'H') {
            entry.hard_link = second.substr(1);
        }
    }
    if (!ostrel::framework::linux_update::check_archive_entry(entry)) return 0;

    if (entry.hard_link || entry.kind == ArchiveEntryInfo::Kind::Other) std::abort();
    if ((entry.mode & (S_ISUID | S_ISGID)) != 0) std::abort();
    if (!inside(entry.path)) std::abort();
    if (entry.kind == ArchiveEntryInfo::Kind::SymbolicLink) {
        const std::filesystem::path link(entry.path);
        // Lexical reading with "a/.." kept honest: resolve component by component from the link's folder.
        std::filesystem::path resolved = link.lexically_normal().parent_path();
        for (const auto& part : std::filesystem::path(*entry.link_target)) {
            if (part == "..") {
                if (resolved.empty() || resolved == ".") std::abort();
                resolved = resolved.parent_path();
            } else if (part != "." && !part.empty()) {
                resolved /= part;
            }
        }
        if (!inside(resolved)) std::abort();
    }
    return 0;
}
