#pragma once
// Test support for the update client: packages written entry by entry (so hostile entries are easy), signed with
// the real minisign tool, an installed application folder, a snapshot of a folder tree to compare byte for byte,
// and the loopback HTTPS feed (feed_server.py, under with-test-ca).

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::test {

namespace fs = std::filesystem;

struct PackageEntry {
    enum class Kind { File, Folder, SymbolicLink, HardLink, CharacterDevice };
    std::string path;  // UTF-8
    Kind kind = Kind::File;
    unsigned mode = 0644;
    std::string content;      // a file's bytes, a link's target
    std::uint64_t zeros = 0;  // a file's bytes: this many zero bytes after `content`, written without holding them
};

enum class Compression { Gzip, Xz, Zstd, None, Bzip2 };

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A compressed tar archive holding exactly these entries, in this order.
inline void write_package(const fs::path& path, const std::vector<PackageEntry>& entries,
                          Compression compression = Compression::Gzip) {
    // Names are UTF-8 whatever locale the test runs under (libarchive's pax writer needs to read them as such).
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    const locale_t previous = ::uselocale(utf8);
    archive* writer = archive_write_new();
    switch (compression) {
        case Compression::Gzip:
            archive_write_add_filter_gzip(writer);
            break;
        case Compression::Xz:
            archive_write_add_filter_xz(writer);
            break;
        case Compression::Zstd:
            archive_write_add_filter_zstd(writer);
            break;
        case Compression::Bzip2:
            archive_write_add_filter_bzip2(writer);
            break;
        case Compression::None:
            break;
    }
    archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("open archive");
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname_utf8(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
            case PackageEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size() + item.zeros));
                break;
            case PackageEntry::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case PackageEntry::Kind::SymbolicLink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
            case PackageEntry::Kind::HardLink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.content.c_str());
                break;
            case PackageEntry::Kind::CharacterDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
        }
        archive_write_header(writer, entry);
        if (item.kind == PackageEntry::Kind::File) {
            archive_write_data(writer, item.content.data(), item.content.size());
            const std::string block(std::size_t{1} << 20, '\0');
            for (std::uint64_t left = item.zeros; left > 0;) {
                const auto count = std::min<std::uint64_t>(left, block.size());
                archive_write_data(writer, block.data(), count);
                left -= count;
            }
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    ::uselocale(previous);
    ::freelocale(utf8);
}

// The entries of a well-formed application folder of the given version.
inline std::vector<PackageEntry> app_folder_entries(const std::string& version) {
    return {
        {"keel-bay-v2", PackageEntry::Kind::File, 0755, "#!/bin/sh\necho " + version + "\n"},
        {"resources", PackageEntry::Kind::Folder, 0755, ""},
        {"resources/version.txt", PackageEntry::Kind::File, 0644, version + "\n"},
        {"resources/frontend", PackageEntry::Kind::Folder, 0755, ""},
        {"resources/frontend/index.html", PackageEntry::Kind::File, 0644, "<p>" + version + "</p>\n"},
        {"resources/current", PackageEntry::Kind::SymbolicLink, 0777, "frontend/index.html"},
    };
}

// Lays out `entries` as a real folder (files, folders and links only; the folder's own entry "./" is skipped),
// folders with their modes too once everything is in them.
inline void write_folder(const fs::path& folder, const std::vector<PackageEntry>& entries) {
    fs::create_directories(folder);
    for (const auto& item : entries) {
        const auto path = folder / item.path;
        if (item.path == "./" || item.path == ".") continue;
        if (item.kind == PackageEntry::Kind::Folder) {
            fs::create_directories(path);
        } else if (item.kind == PackageEntry::Kind::SymbolicLink) {
            fs::create_symlink(item.content, path);
        } else {
            write_file(path, item.content);
            fs::permissions(path, static_cast<fs::perms>(item.mode));
        }
    }
    for (auto item = entries.rbegin(); item != entries.rend(); ++item) {
        if (item->kind == PackageEntry::Kind::Folder && item->path != "./" && item->path != ".") {
            fs::permissions(folder / item->path, static_cast<fs::perms>(item->mode));
        }
    }
}

// Every entry under the folder with its type, mode and bytes (or link target), in path order.
inline std::string snapshot(const fs::path& folder) {
    if (!fs::exists(fs::symlink_status(folder))) return "(missing)";
    std::map<std::string, std::string> lines;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        ::lstat(item.path().c_str(), &status);
        std::string what = fmt::format("{:o}", status.st_mode);
        if (S_ISLNK(status.st_mode)) what += " -> " + fs::read_symlink(item.path()).string();
        if (S_ISREG(status.st_mode)) what += " " + read_file(item.path());
        lines[fs::relative(item.path(), folder).string()] = what;
    }
    std::string text;
    for (const auto& [path, what] : lines) text += path + ": " + what + "\n";
    return text;
}

// Runs a command line through the shell; true when it exits with 0.
inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// The trusted comment of a release's signature: it names the version the package is for.
inline std::string release_comment(const std::string& version) {
    return "timestamp:1765584000 file:package.tar.gz version:" + version;
}

// Signs `file` with the minisign tool into `signature_file`, with this trusted comment.
inline void minisign_sign(const fs::path& secret_key, const fs::path& file, const fs::path& signature_file,
                          const std::string& trusted_comment, bool legacy = false) {
    const auto command = fmt::format("minisign -S {} -s {} -m {} -x {} -t '{}' </dev/null", legacy ? "-l" : "",
                                     quoted(secret_key), quoted(file), quoted(signature_file), trusted_comment);
    if (!run(command)) throw std::runtime_error("minisign failed: " + command);
}

// A new minisign key pair without a password: {secret key file, base64 of the public-key file}.
inline std::pair<fs::path, std::string> minisign_key_pair(const fs::path& folder) {
    const auto secret = folder / "other.key";
    const auto public_key = folder / "other.pub";
    if (!run(fmt::format("minisign -G -W -f -p {} -s {}", quoted(public_key), quoted(secret)))) {
        throw std::runtime_error("minisign -G failed");
    }
    const auto text = read_file(public_key);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                           (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) base64 += alphabet[(n >> shift) & 63];
    }
    if (i < text.size()) {
        unsigned n = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
        base64 += alphabet[(n >> 18) & 63];
        base64 += alphabet[(n >> 12) & 63];
        base64 += i + 1 < text.size() ? alphabet[(n >> 6) & 63] : '=';
        base64 += '=';
    }
    return {secret, base64};
}

// The loopback HTTPS feed serving a folder (or, with `plain_http`, the same over plain HTTP). Needs
// OSTREL_TEST_FEED_TLS_DIR (with-test-ca sets it).
class FeedServer {
public:
    explicit FeedServer(const fs::path& folder, int port = 0, bool plain_http = false) : plain_http_(plain_http) {
        const char* tls = std::getenv("OSTREL_TEST_FEED_TLS_DIR");
        if (tls == nullptr) throw std::runtime_error("OSTREL_TEST_FEED_TLS_DIR is not set: run under with-test-ca");
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            const std::string cert = std::string(tls) + "/server.pem";
            const std::string key = std::string(tls) + "/server.key";
            const std::string port_text = std::to_string(port);
            ::execlp("python3", "python3", FEED_SERVER_SCRIPT, folder.c_str(), plain_http ? "-" : cert.c_str(),
                     key.c_str(), port_text.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.empty()) throw std::runtime_error("the feed server did not start");
        port_ = std::stoi(line);
    }
    ~FeedServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url(const std::string& path) const {
        return fmt::format("{}://127.0.0.1:{}{}", plain_http_ ? "http" : "https", port_, path);
    }

private:
    bool plain_http_ = false;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace ostrel::test
