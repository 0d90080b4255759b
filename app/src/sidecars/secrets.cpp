// The secrets and codes that the services receive, and the files that keep them between runs (mode 0600).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/process.h"
#include "sidecars/cluster_files.h"
#include "sidecars/launch.h"
#include "sidecars/text.h"

namespace ostrel::sidecars {

namespace {

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

// Writes `text` as the whole of `path`, owner-only (0600), by a new file renamed over the name: whatever was there
// (a link, a FIFO, a file of a wider mode) is replaced, never written through. Answers the warning to log, if any.
std::optional<std::string> write_secret_file(const std::filesystem::path& path, std::string_view text,
                                             std::string_view persist_warning) {
    auto written = write_private_file_atomically(path, text);
    if (written) return std::nullopt;
    // The system's own words; a file that could not even be begun is "could not create", as before.
    const auto& chain = written.error().chain();
    const std::string reason = chain.empty() ? std::string() : chain.back();
    const std::string& step = written.error().plain_text();
    if (step.starts_with("opening folder") || step.starts_with("creating a temporary file")) {
        return fmt::format("could not create {}: {}", path.string(), reason);
    }
    return fmt::format(fmt::runtime(persist_warning), reason);
}

// A secret kept in the data folder, trimmed: none when it is missing, blank or not valid text, and (with a
// warning) when what is there is no small regular file of this account. One that other accounts could read is
// narrowed to 0600 first.
std::optional<std::string> read_secret_file(const std::filesystem::path& path) {
    constexpr std::size_t kLargestSecretFile = std::size_t{64} * 1024;
    auto text = read_own_secret_file(path, kLargestSecretFile);
    if (!text) {
        logger()->warn("ignoring {}: {}", path.string(), text.error().full_text());
        return std::nullopt;
    }
    if (!*text || !process::is_valid_utf8(**text)) return std::nullopt;
    auto trimmed = trim_ascii(**text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The three-step rule shared by the pairing code and the server secret: the environment, the file, a new value.
std::string resolve_secret(const char* env_name, const std::filesystem::path& file, std::size_t byte_count,
                           std::string_view persist_warning) {
    if (auto from_env = env_text(env_name)) {
        return *from_env;
    }
    if (auto from_file = read_secret_file(file)) {
        return *from_file;
    }
    std::string generated = random_hex(byte_count);
    if (auto warning = write_secret_file(file, generated, persist_warning)) {
        logger()->warn("{}", *warning);
    }
    return generated;
}

}  // namespace

std::string random_hex(std::size_t byte_count) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logger()->error("cannot read /dev/urandom ({}) — node pairing disabled",
                        ChainedError::from_errno(errno).plain_text());
        return {};
    }
    std::string bytes(byte_count, '\0');
    size_t got = 0;
    while (got < byte_count) {
        ssize_t count = ::read(fd, bytes.data() + got, byte_count - got);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            std::string reason =
                count == 0 ? std::string("failed to fill whole buffer") : ChainedError::from_errno(errno).plain_text();
            ::close(fd);
            logger()->error("cannot read /dev/urandom ({}) — node pairing disabled", reason);
            return {};
        }
        got += static_cast<size_t>(count);
    }
    ::close(fd);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(byte_count * 2);
    for (unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

std::string resolve_pairing_code(const std::filesystem::path& data_dir) {
    return resolve_secret("KEELBAY_V2_PAIRING_CODE", data_dir / "node-pairing.code", 16,
                          "could not persist the node pairing code: {}");
}

std::string resolve_server_secret(const std::filesystem::path& data_dir) {
    return resolve_secret("KEELBAY_V2_SECRET", data_dir / "server-secret", 32,
                          "could not persist the server secret: {}");
}

std::filesystem::path database_password_path(const std::filesystem::path& data_dir) {
    return data_dir / "postgres-password";
}

Result<std::string> resolve_database_password(const std::filesystem::path& data_dir) {
    auto path = database_password_path(data_dir);
    if (auto stored = read_secret_file(path)) {
        return *stored;
    }
    std::string generated = random_hex(24);
    if (generated.empty()) {
        return fail("no password could be made for the embedded database");
    }
    if (auto warning = write_secret_file(path, generated, "could not persist the database password: {}")) {
        return fail(*warning);
    }
    return generated;
}

std::optional<std::filesystem::path> write_pgpass_file(const std::filesystem::path& data_dir) {
    auto password = read_secret_file(database_password_path(data_dir));
    if (!password) {
        return std::nullopt;
    }
    // libpq's format: host:port:database:user:password, with ':' and '\' escaped. The host is the private socket
    // folder: the password is offered there only, never to whatever answers on the TCP port.
    const auto escape = [](std::string_view text) {
        std::string escaped;
        for (char c : text) {
            if (c == ':' || c == '\\') escaped += '\\';
            escaped += c;
        }
        return escaped;
    };
    auto path = data_dir / "pgpass";
    auto line = fmt::format("{}:{}:*:{}:{}\n", escape(database_socket_dir(data_dir).native()), kPostgresPort,
                            kDatabaseName, escape(*password));
    // Owner-only whatever an older file's mode was: libpq ignores a password file that others may read.
    if (auto warning = write_secret_file(path, line, "could not write the PostgreSQL password file: {}")) {
        logger()->warn("{}", *warning);
        return std::nullopt;
    }
    return path;
}

std::vector<std::pair<std::string, std::string>> postgres_tool_env(const std::filesystem::path& data_dir) {
    // An empty PGPASSWORD counts as none, so that one in the application's environment cannot stand in for ours.
    std::vector<std::pair<std::string, std::string>> env{{"LC_ALL", "C"}, {"PGPASSWORD", ""}};
    if (auto passfile = write_pgpass_file(data_dir)) {
        env.emplace_back("PGPASSFILE", passfile->string());
    }
    return env;
}

}  // namespace ostrel::sidecars
