#include "http_request.h"

#include <charconv>

#include "base/text.h"

namespace ostrel::hub {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeaderBlanks = " \t";

// RFC 9110 token characters: what a method and a header name may be made of.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// Field values may hold visible characters, blanks and obsolete text bytes (0x80 and up), nothing else.
bool is_field_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c < 0x20 && c != '\t') return false;
        if (c == 0x7f) return false;
    }
    return true;
}

HeadError refuse(std::string reason, int status = 400) {
    return HeadError{status, std::move(reason)};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a comma-separated header value lists `token` (case-insensitive), as Connection does.
bool lists_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        auto item = trim_ascii(value.substr(0, comma), kHeaderBlanks);
        if (ascii_iequal(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<HeadError> read_request_line(std::string_view line, HttpRequest& request) {
    auto first_space = line.find(' ');
    auto last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) return refuse("malformed request line");
    auto method = line.substr(0, first_space);
    auto target = line.substr(first_space + 1, last_space - first_space - 1);
    auto version = line.substr(last_space + 1);
    if (!is_token(method)) return refuse("malformed method");
    if (target.empty() || target.front() != '/') return refuse("the request target must be a path");
    for (unsigned char c : target) {
        if (c <= 0x20 || c >= 0x7f) return refuse("malformed request target");
    }
    if (version == "HTTP/1.1") {
        request.minor_version = 1;
    } else if (version == "HTTP/1.0") {
        request.minor_version = 0;
    } else if (version.starts_with("HTTP/")) {
        return refuse("HTTP version not supported", 505);
    } else {
        return refuse("malformed request line");
    }
    request.method = std::string(method);
    request.target = std::string(target);
    auto path = decode_request_path(target.substr(0, target.find('?')));
    if (!path) return refuse("broken percent escape in the path");
    request.path = std::move(*path);
    return std::nullopt;
}

std::optional<HeadError> read_framing(HttpRequest& request) {
    int lengths = 0;
    int codings = 0;
    for (const auto& [name, value] : request.headers) {
        if (ascii_iequal(name, "Content-Length")) {
            if (++lengths > 1) return refuse("several Content-Length headers");
            std::size_t length = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (value.empty() || value.size() > 18 || error != std::errc{} || end != value.data() + value.size()) {
                return refuse("malformed Content-Length");
            }
            request.framing = HttpRequest::Framing::Length;
            request.content_length = length;
        } else if (ascii_iequal(name, "Transfer-Encoding")) {
            if (++codings > 1) return refuse("several Transfer-Encoding headers");
            if (!ascii_iequal(value, "chunked")) return refuse("only the chunked transfer coding is served", 501);
            request.framing = HttpRequest::Framing::Chunked;
        }
    }
    if (lengths > 0 && codings > 0) return refuse("Content-Length together with Transfer-Encoding");
    if (codings > 0 && request.minor_version == 0) return refuse("chunked body in an HTTP/1.0 request");
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequal(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<std::size_t> find_head_end(std::string_view buffer) {
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    return end + 4;
}

std::variant<HttpRequest, HeadError> parse_request_head(std::string_view head, const HeadLimits& limits) {
    if (head.size() > limits.max_head_bytes) return refuse("request head too large", 431);
    if (!head.ends_with("\r\n\r\n")) return refuse("incomplete request head");
    head.remove_suffix(2);  // the blank line; every line below still ends in CRLF

    HttpRequest request;
    auto line_end = head.find(kCrlf);
    auto request_line = head.substr(0, line_end);
    if (request_line.find_first_of("\r\n") != std::string_view::npos) return refuse("bare CR or LF");
    if (auto error = read_request_line(request_line, request)) return *error;

    std::string_view rest = head.substr(line_end + kCrlf.size());
    while (!rest.empty()) {
        auto end = rest.find(kCrlf);
        auto line = rest.substr(0, end);
        rest.remove_prefix(end + kCrlf.size());
        if (line.find_first_of("\r\n") != std::string_view::npos) return refuse("bare CR or LF");
        if (line.front() == ' ' || line.front() == '\t') return refuse("folded header line");
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return refuse("header line without a colon");
        auto name = line.substr(0, colon);
        if (!is_token(name)) return refuse("malformed header name");
        auto value = trim_ascii(line.substr(colon + 1), kHeaderBlanks);
        if (!is_field_value(value)) return refuse("malformed header value");
        if (request.headers.size() >= limits.max_headers) return refuse("too many header lines", 431);
        request.headers.emplace_back(std::string(name), std::string(value));
    }
    if (auto error = read_framing(request)) return *error;

    auto connection = request.header("Connection").value_or("");
    request.keep_alive =
        request.minor_version == 1 ? !lists_token(connection, "close") : lists_token(connection, "keep-alive");
    if (auto expect = request.header("Expect")) request.expect_continue = ascii_iequal(*expect, "100-continue");
    return request;
}

std::optional<std::string> decode_request_path(std::string_view path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded.push_back(path[i]);
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        int high = hex_value(path[i + 1]);
        int low = hex_value(path[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

}  // namespace ostrel::hub
