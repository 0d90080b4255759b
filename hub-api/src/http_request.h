#pragma once
// The head of an HTTP/1.1 request, read strictly. A request whose framing could be read two ways (several
// Content-Length headers, Content-Length beside chunked, a line without a colon, a folded line) is refused
// rather than guessed at, so that no proxy in front of the hub and the hub itself ever disagree on where a
// request ends. Everything here is pure, so what the server accepts is tested without a socket.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::hub {

struct HeadLimits {
    std::size_t max_head_bytes = std::size_t{16} * 1024;  // request line and headers, blank line included
    std::size_t max_headers = 64;
};

struct HttpRequest {
    enum class Framing { None, Length, Chunked };

    std::string method;
    std::string target;  // path and query, as sent (of an absolute-form target, what follows its authority)
    std::string path;    // percent-decoded, without the query
    int minor_version = 1;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
    Framing framing = Framing::None;
    std::size_t content_length = 0;  // with Framing::Length
    bool absolute_form = false;      // the target was sent as an absolute URL
    bool keep_alive = true;
    bool expect_continue = false;
    std::string remote_address;

    // The value of the first header with this name (names compare without regard to ASCII case).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    [[nodiscard]] bool has_body() const {
        return framing == Framing::Chunked || (framing == Framing::Length && content_length > 0);
    }
};

// Why a head was refused: the status to answer with and a short reason for the log.
struct HeadError {
    int status = 400;
    std::string reason;
};

// How far a head has arrived. Lines end in CRLF only: a bare LF or CR is refused as soon as it is seen, rather
// than waiting for a blank line that a client using bare LF never sends.
struct HeadScan {
    enum class Kind { Incomplete, Complete, BareLineEnd };
    Kind kind = Kind::Incomplete;
    std::size_t end = 0;  // with Complete: the offset just past the blank line
};
// `from`: how much of `buffer` an earlier call already scanned and found incomplete, so that a head arriving a
// byte at a time is not scanned again from its start each time.
HeadScan scan_head(std::string_view buffer, std::size_t from = 0);

// Where the head ends in `buffer`: the offset just past its blank line, or nullopt when it is not complete yet.
std::optional<std::size_t> find_head_end(std::string_view buffer);

// Reads a complete head (request line, header lines, the blank line). 400 for malformed input (a fragment in
// the target among it), 431 for too many headers, 501 for a transfer coding other than chunked, 505 for an HTTP
// version other than 1.x. A later minor version than 1.1 is read as 1.1.
std::variant<HttpRequest, HeadError> parse_request_head(std::string_view head, const HeadLimits& limits = {});

// Percent-decodes a request path; nullopt for a broken escape.
std::optional<std::string> decode_request_path(std::string_view path);

}  // namespace ostrel::hub
