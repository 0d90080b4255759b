#pragma once
// A blocking HTTP(S) client on libcurl.
//
// TLS is always verified against the system's trust store. Proxies from the environment (http_proxy and the
// like) are ignored unless the options ask for them, so a probe of a loopback hub never goes through a proxy by
// accident. Every call blocks its thread until the answer is read or a time-out ends it: callers on the async
// runtime run them on the blocking pool.
//
// Thread safety: one HttpClient may be used from several threads at once. Each call uses a transfer of its own;
// the client only holds its options.
//
// Errors carry libcurl's reason under the request's own message, e.g. the full text
// "error sending request for url (http://127.0.0.1:8000/api/health): Connection refused".
// An answer with an error status (404, 500, ...) is not an error: it is returned with its status.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel {

struct HttpClientOptions {
    // The whole request: connecting, sending and reading the answer. Zero means no limit.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Establishing the connection (TCP and TLS). Zero means libcurl's default (300 s).
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Sent as User-Agent; empty sends none.
    std::string user_agent = "ostrel";
    // Take the proxy settings from the environment (http_proxy, https_proxy, no_proxy, ...).
    bool use_environment_proxy = false;
    // The largest answer body taken; a longer one fails the request while its body is read. Zero: no limit.
    std::size_t max_body_bytes = 0;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // The final answer's headers in the order received (after redirects), names as sent.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Where a failed request stopped.
enum class HttpFailureStage {
    // No final answer head arrived: connecting, TLS, sending, waiting for the head, following redirects.
    Sending,
    // The final answer's head arrived (its status is in HttpFailure::status) but not its whole body.
    ReadingBody,
};

struct HttpFailure {
    HttpFailureStage stage = HttpFailureStage::Sending;
    long status = 0;
    ChainedError error;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    // GET, following redirects.
    Result<HttpResponse> get(std::string_view url) const;

    // GET, following redirects, telling a request that got no answer from one whose body could not be read.
    // The body-stage error reads "error reading the response body from url (URL): reason".
    std::expected<HttpResponse, HttpFailure> get_detailed(std::string_view url) const;

    // POST with the body sent as "Content-Type: application/json".
    Result<HttpResponse> post_json(std::string_view url, std::string_view json_body) const;

    [[nodiscard]] const HttpClientOptions& options() const { return options_; }

private:
    HttpClientOptions options_;
};

}  // namespace ostrel
