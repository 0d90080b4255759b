#include "base/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"

namespace ostrel {
namespace {

// libcurl's global set-up must run once before any transfer, and is not safe to race with another.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Header lines lose their spaces, tabs and line ends.
constexpr std::string_view kHeaderBlanks = " \t\r\n";

// What the callbacks fill in while a transfer runs.
struct Transfer {
    HttpResponse response;
    std::size_t max_body_bytes = 0;
    bool body_too_long = false;
    // The head being read: its status, and whether it redirects (libcurl then follows it).
    long head_status = 0;
    bool head_has_location = false;
    // The final answer's head has been read whole: a failure from here on is a failure of its body.
    bool final_head_read = false;
};

// libcurl calls back from C: nothing may throw through it. A failure returns a short count, which makes libcurl
// end the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->max_body_bytes != 0 && transfer->response.body.size() + bytes > transfer->max_body_bytes) {
        transfer->body_too_long = true;
        return 0;
    }
    try {
        transfer->response.body.append(data, bytes);
        return bytes;
    } catch (...) {
        return 0;
    }
}

// "HTTP/1.1 404 Not Found" -> 404; 0 when the line has no three-digit code.
long status_of(std::string_view status_line) {
    const auto space = status_line.find(' ');
    if (space == std::string_view::npos || status_line.size() < space + 4) return 0;
    long status = 0;
    for (const char digit : status_line.substr(space + 1, 3)) {
        if (digit < '0' || digit > '9') return 0;
        status = status * 10 + (digit - '0');
    }
    return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    auto& headers = transfer->response.headers;
    const std::string_view line(data, size * count);
    try {
        // Each status line starts a new answer (a redirect, or a 100 Continue): keep only the final one's headers.
        if (line.starts_with("HTTP/")) {
            headers.clear();
            transfer->head_status = status_of(line);
            transfer->head_has_location = false;
            transfer->final_head_read = false;
        } else if (trim_ascii(line, kHeaderBlanks).empty()) {
            // The blank line ends a head. An informational head, or a redirect that libcurl goes on to follow,
            // is not the final answer.
            const bool informational = transfer->head_status < 200;
            const bool followed =
                transfer->head_status >= 300 && transfer->head_status < 400 && transfer->head_has_location;
            transfer->final_head_read = !informational && !followed;
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string name(trim_ascii(line.substr(0, colon), kHeaderBlanks));
            if (ascii_iequal(name, "location")) transfer->head_has_location = true;
            headers.emplace_back(std::move(name), std::string(trim_ascii(line.substr(colon + 1), kHeaderBlanks)));
        }
        return size * count;
    } catch (...) {
        return 0;
    }
}

// The reason under the request's message: the system's words for a refused or unreachable connection (what the
// caller can act on), otherwise libcurl's detailed message.
std::string failure_reason(CURL* handle, CURLcode code, const char* detail) {
    if (code == CURLE_COULDNT_CONNECT) {
        long os_error = 0;
        if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
            return std::generic_category().message(static_cast<int>(os_error));
        }
    }
    if (detail != nullptr && detail[0] != '\0') return detail;
    return curl_easy_strerror(code);
}

template <typename Value>
Result<void> set_option(CURL* handle, CURLoption option, Value value) {
    if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
        return failf("cannot configure the HTTP request: {}", curl_easy_strerror(code));
    }
    return {};
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequal(key, name)) return value;
    }
    return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
    ensure_curl_initialised();
}

namespace {

// Sets the transfer's options. The callbacks fill `transfer`; `detail` receives libcurl's error text.
Result<void> configure(CURL* h, const HttpClientOptions& options, const std::string& url_text, char* detail,
                       Transfer& transfer, HeaderList& request_headers,
                       const std::optional<std::string_view>& json_body) {
    const auto add_header = [&](const char* header) -> Result<void> {
        curl_slist* extended = curl_slist_append(request_headers.get(), header);
        if (extended == nullptr) return fail("cannot build the request headers");
        // Appending keeps the list, now one entry longer, under the returned head, so ownership moves over to it.
        (void)request_headers.release();
        request_headers.reset(extended);
        return {};
    };

    TRY(set_option(h, CURLOPT_URL, url_text.c_str()));
    TRY(set_option(h, CURLOPT_ERRORBUFFER, detail));
    // Signals cannot time out a transfer in a multi-threaded program; the threaded resolver honours the limits.
    TRY(set_option(h, CURLOPT_NOSIGNAL, 1L));
    TRY(set_option(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())));
    TRY(set_option(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())));
    TRY(set_option(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    TRY(set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    TRY(set_option(h, CURLOPT_FOLLOWLOCATION, 1L));
    TRY(set_option(h, CURLOPT_MAXREDIRS, 10L));
    TRY(set_option(h, CURLOPT_SSL_VERIFYPEER, 1L));
    TRY(set_option(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!options.use_environment_proxy) {
        // An empty proxy switches proxies off altogether, including the environment's.
        TRY(set_option(h, CURLOPT_PROXY, ""));
    }
    if (!options.user_agent.empty()) TRY(set_option(h, CURLOPT_USERAGENT, options.user_agent.c_str()));
    TRY(set_option(h, CURLOPT_WRITEFUNCTION, on_body));
    TRY(set_option(h, CURLOPT_WRITEDATA, &transfer));
    TRY(set_option(h, CURLOPT_HEADERFUNCTION, on_header));
    TRY(set_option(h, CURLOPT_HEADERDATA, &transfer));

    if (json_body) {
        TRY(add_header("Content-Type: application/json"));
        // No "Expect: 100-continue" round trip before a large body: not every server answers it.
        TRY(add_header("Expect:"));
        TRY(set_option(h, CURLOPT_POST, 1L));
        TRY(set_option(h, CURLOPT_POSTFIELDS, json_body->data()));
        TRY(set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size())));
        TRY(set_option(h, CURLOPT_HTTPHEADER, request_headers.get()));
    }
    return {};
}

std::expected<HttpResponse, HttpFailure> perform(const HttpClientOptions& options, std::string_view url,
                                                 const std::optional<std::string_view>& json_body) {
    const std::string url_text(url);
    const auto request_error = [&](std::string reason) {
        return std::unexpected(HttpFailure{
            .stage = HttpFailureStage::Sending,
            .error = ChainedError(std::move(reason)).context(fmt::format("error sending request for url ({})", url)),
        });
    };
    const auto body_error = [&](long status, std::string reason) {
        return std::unexpected(HttpFailure{
            .stage = HttpFailureStage::ReadingBody,
            .status = status,
            .error = ChainedError(std::move(reason))
                         .context(fmt::format("error reading the response body from url ({})", url)),
        });
    };
    // libcurl reads the URL up to its first NUL: refuse one that would be cut short rather than fetch another.
    if (url_text.find('\0') != std::string::npos) return request_error("the URL holds a NUL character");

    // Everything the transfer points into is declared before it, so that it outlives the handle's clean-up.
    Transfer transfer;
    transfer.max_body_bytes = options.max_body_bytes;
    char detail[CURL_ERROR_SIZE] = {};
    HeaderList request_headers;
    EasyHandle handle(curl_easy_init());
    if (!handle) return request_error("cannot create an HTTP transfer");
    CURL* h = handle.get();

    if (auto configured = configure(h, options, url_text, detail, transfer, request_headers, json_body); !configured) {
        return std::unexpected(HttpFailure{.stage = HttpFailureStage::Sending, .error = configured.error()});
    }

    if (const CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
        if (!transfer.final_head_read) return request_error(failure_reason(h, code, detail));
        if (transfer.body_too_long) {
            return body_error(transfer.head_status,
                              fmt::format("the body is longer than {} bytes", options.max_body_bytes));
        }
        return body_error(transfer.head_status, failure_reason(h, code, detail));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

Result<HttpResponse> without_stage(std::expected<HttpResponse, HttpFailure> result) {
    if (!result) return fail(std::move(result.error().error));
    return std::move(*result);
}

}  // namespace

Result<HttpResponse> HttpClient::get(std::string_view url) const {
    return without_stage(perform(options_, url, std::nullopt));
}

std::expected<HttpResponse, HttpFailure> HttpClient::get_detailed(std::string_view url) const {
    return perform(options_, url, std::nullopt);
}

Result<HttpResponse> HttpClient::post_json(std::string_view url, std::string_view json_body) const {
    return without_stage(perform(options_, url, json_body));
}

}  // namespace ostrel
