/*
 * Both public calls run one GET through perform, which sets up a libcurl easy handle for https
 * only (the first URL and every redirect), with a stall limit and errors for HTTP 400 and above.
 * The body arrives in chunks through a Sink callback. fetch_text appends the chunks to a string up
 * to a byte cap. download_file writes them to a file and checks size and free space on every
 * chunk. When a sink answers false, the transfer ends with a write error, and the caller's own
 * reason is reported instead of libcurl's.
 */
#include "https_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "framework/linux/disk_space.h"

namespace ostrel::framework::linux_update {
namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// libcurl's global set-up is not thread-safe before 7.84; do it once.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<void> require_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size()) return failf("only https URLs are allowed: \"{}\"", url);
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = url[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kScheme[i]) return failf("only https URLs are allowed: \"{}\"", url);
    }
    return {};
}

// Lets perform stay the same for both callers; the lambda holds the caller's state by reference.
struct Sink {
    // Returns false to stop the transfer.
    std::function<bool(const char* data, std::size_t size)> write;
};

std::size_t write_to_sink(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    // Any count other than the one handed in makes libcurl end the transfer with
    // CURLE_WRITE_ERROR, so answering 0 is how a sink stops it.
    return sink->write(data, size * count) ? size * count : 0;
}

// Runs a GET with https only for the request and every redirect. `stopped_reason` names why the sink stopped.
Result<void> perform(const std::string& url, Sink& sink, const std::string& stopped_reason) {
    TRY(require_https(url));
    init_curl_once();
    CurlHandle curl(curl_easy_init());
    if (!curl) return fail("libcurl cannot start a transfer");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Limits the first request to https, and the next option limits every redirect the same way; a
    // non-https redirect then fails with CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // A redirect loop would otherwise run forever on this libcurl (newer ones stop at 30 by default).
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 30L);
    // Turns a status of 400 or more into CURLE_HTTP_RETURNED_ERROR instead of handing an error
    // page to the sink.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // libcurl ends the transfer when its average speed stays under this many bytes per second for
    // the whole window set on the next line.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, kStalledBytesPerSecond);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(kStalledWindow.count()));
    // Keeps libcurl from using signals, which matters in a program with more than one thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // Larger writes for a large package; the transfer itself is libcurl's default.
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_to_sink);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    // libcurl fills this on failure; it must outlive curl_easy_perform, which it does as a local
    // here.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);

    const CURLcode code = curl_easy_perform(curl.get());
    if (code == CURLE_OK) return {};
    // An empty reason means the caller keeps its own account of why its sink stopped, as
    // download_file does.
    if (code == CURLE_WRITE_ERROR && !stopped_reason.empty()) return fail(stopped_reason);
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        return failf("{} answered HTTP {}", url, status);
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        // A followed redirect leaves its target as the effective URL.
        char* redirect = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &redirect);
        // When the effective URL is still the requested one, no redirect happened, and the generic
        // message below is used.
        if (redirect != nullptr && url != redirect) {
            return failf("{} redirected to a URL that is not https: \"{}\"", url, redirect);
        }
    }
    // Prefers libcurl's detailed text, and falls back to the generic text for the code when the
    // buffer stayed empty.
    const std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return failf("error sending request for url ({}): {}", url, reason);
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, std::size_t max_bytes) {
    std::string body;
    Sink sink{[&](const char* data, std::size_t size) {
        // Checked before appending, so the body never grows past max_bytes: with max 10, a body of
        // 8 and a chunk of 3 give 11, and the fetch is refused.
        if (body.size() + size > max_bytes) return false;
        body.append(data, size);
        return true;
    }};
    TRY(perform(url, sink, fmt::format("{} answered more than {} bytes", url, max_bytes)));
    return body;
}

Result<void> download_file(const std::string& url, const std::filesystem::path& destination,
                           std::uint64_t expected_size) {
    const auto folder = destination.parent_path();
    const auto free_before = TRY(free_bytes(folder));
    // The first test runs before the subtraction so the unsigned difference cannot wrap: 150 bytes
    // announced with 100 free is refused without computing 100 - 150.
    if (expected_size > free_before || free_before - expected_size < kFreeSpaceMargin) {
        return failf("the announced size of {} bytes would leave less than {} free on the disk of {} ({} bytes free)",
                     expected_size, size_text(kFreeSpaceMargin), folder.string(), free_before);
    }
    // Readable and writable by the owner only; any earlier file of that name is emptied.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ChainedError::from_errno(errno).context(fmt::format("creating {}", destination.string())));
    std::uint64_t written = 0;
    std::string write_error;
    Sink sink{[&](const char* data, std::size_t size) {
        // Refuses the whole chunk before writing any of it, so the file never holds more than
        // expected_size bytes.
        if (written + size > expected_size) {
            write_error = fmt::format("the package is larger than the announced {} bytes", expected_size);
            return false;
        }
        // Measured through the open file, so it is the file system the package lands on, measured
        // again on every chunk because other writers may fill it.
        auto free_now = free_bytes(fd);
        if (!free_now) {
            write_error = free_now.error().full_text();
            return false;
        }
        // The chunk must fit and still leave the margin: free space of margin + size - 1 stops the
        // transfer.
        if (*free_now < kFreeSpaceMargin + size) {
            write_error = fmt::format("stopped after {} bytes: the disk of {} would have less than {} free", written,
                                      folder.string(), size_text(kFreeSpaceMargin));
            return false;
        }
        // write may take fewer bytes than asked, so it loops until the chunk is written; EINTR
        // retries without moving.
        while (size > 0) {
            const auto count = ::write(fd, data, size);
            if (count < 0) {
                if (errno == EINTR) continue;
                write_error = ChainedError::from_errno(errno).context("writing the package").full_text();
                return false;
            }
            data += count;
            size -= static_cast<std::size_t>(count);
            written += static_cast<std::uint64_t>(count);
        }
        return true;
    }};
    // No stop reason is given to perform, so a stopped sink's write_error can replace libcurl's
    // message on the next line; other failures keep libcurl's text.
    auto transferred = perform(url, sink, "");
    if (!transferred && !write_error.empty()) transferred = fail(write_error);
    // No fsync: the file is verified before use, and an install cut short by a crash starts over.
    ::close(fd);
    TRY(transferred);
    // A body that ends early still counts as a successful transfer for libcurl, so a short file is
    // caught here.
    if (written != expected_size) {
        return failf("the package download ended after {} of the announced {} bytes", written, expected_size);
    }
    return {};
}

}  // namespace ostrel::framework::linux_update
