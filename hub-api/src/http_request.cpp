#include "http_request.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "http_syntax.h"

namespace ostrel::hub {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeaderBlanks = " \t";

HeadError refuse(std::string reason, int status = 400) {
    return HeadError{status, std::move(reason)};
}

bool is_unreserved_or_sub_delim(char c) {
    return is_token_char(static_cast<unsigned char>(c)) ? c != '^' && c != '`' && c != '|' && c != '#'
                                                        : std::string_view("()*,;=").find(c) != std::string_view::npos;
}

bool is_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// uri-host [":" port]: a registered name (unreserved characters, sub-delimiters, percent escapes), an IPv4
// address, which reads as one, or an IP literal in brackets. Empty is allowed: a client sends an empty Host when
// the target has no authority.
bool is_valid_host(std::string_view host) {
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos || close < 2) return false;
        for (char c : host.substr(1, close - 1)) {
            bool allowed =
                hex_value(c) >= 0 || c == ':' || c == '.' || ((c | 0x20) == 'v') || is_unreserved_or_sub_delim(c);
            if (!allowed) return false;
        }
        auto rest = host.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && is_digits(rest.substr(1)));
    }
    auto colon = host.find(':');
    auto name = host.substr(0, colon);
    if (colon != std::string_view::npos && !is_digits(host.substr(colon + 1))) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%') {
            if (i + 2 >= name.size() || hex_value(name[i + 1]) < 0 || hex_value(name[i + 2]) < 0) return false;
            i += 2;
        } else if (!is_unreserved_or_sub_delim(name[i])) {
            return false;
        }
    }
    return true;
}

// "http://authority/path?query" -> "/path?query" ("/" when the path is empty); nullopt for anything else. The
// authority may not carry user information, which has no place in a request.
std::optional<std::string_view> origin_form_of_absolute(std::string_view target) {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    auto scheme = target.substr(0, scheme_end);
    if (!ascii_iequal(scheme, "http") && !ascii_iequal(scheme, "https")) return std::nullopt;
    auto rest = target.substr(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?");
    auto authority = rest.substr(0, authority_end);
    if (authority.empty() || authority.find('@') != std::string_view::npos || !is_valid_host(authority)) {
        return std::nullopt;
    }
    if (authority_end == std::string_view::npos) return std::string_view("/");
    auto origin_form = rest.substr(authority_end);
    // "http://hub?x" has an empty path; the query alone cannot stand as a target of our own.
    if (origin_form.front() == '?') return std::nullopt;
    return origin_form;
}

// "HTTP/1.1" up to "HTTP/1.9": one digit each side of the dot, as the version's grammar has it.
bool is_later_http_1(std::string_view version) {
    return version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '1' && version[7] <= '9';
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
    for (unsigned char c : target) {
        if (c <= 0x20 || c >= 0x7f) return refuse("malformed request target");
    }
    // A fragment belongs to the client alone and never goes out in a request; a target carrying one comes from
    // something that is not a conforming client, and guessing what it meant would only hide that.
    if (target.find('#') != std::string_view::npos) return refuse("a request target carries no fragment");
    if (!target.starts_with('/')) {
        // The absolute form, which a server must accept: what follows its authority is the path.
        auto origin_form = origin_form_of_absolute(target);
        if (!origin_form) return refuse("the request target must be a path or an http URL");
        target = *origin_form;
        request.absolute_form = true;
    }
    if (version == "HTTP/1.0") {
        request.minor_version = 0;
    } else if (is_later_http_1(version)) {
        // A later 1.x speaks everything 1.1 does; it is answered as 1.1, the highest minor version served.
        request.minor_version = 1;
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

// One Host, valid, and in every HTTP/1.1 request (an absolute-form target names the host too, but the field is
// still required and still checked).
std::optional<HeadError> read_host(const HttpRequest& request) {
    int hosts = 0;
    for (const auto& [name, value] : request.headers) {
        if (!ascii_iequal(name, "Host")) continue;
        if (++hosts > 1) return refuse("several Host headers");
        if (!is_valid_host(value)) return refuse("malformed Host header");
    }
    if (hosts == 0 && request.minor_version == 1) return refuse("no Host header");
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequal(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

HeadScan scan_head(std::string_view buffer, std::size_t from) {
    from = from > 3 ? from - 3 : 0;
    for (auto at = buffer.find_first_of("\r\n", from); at != std::string_view::npos;
         at = buffer.find_first_of("\r\n", at + 1)) {
        if (buffer[at] == '\r') {
            if (at + 1 == buffer.size()) break;  // its LF has not arrived yet
            if (buffer[at + 1] != '\n') return {HeadScan::Kind::BareLineEnd, 0};
            continue;
        }
        if (at == 0 || buffer[at - 1] != '\r') return {HeadScan::Kind::BareLineEnd, 0};
        if (at >= 3 && buffer.substr(at - 3, 4) == "\r\n\r\n") return {HeadScan::Kind::Complete, at + 1};
    }
    return {HeadScan::Kind::Incomplete, 0};
}

std::optional<std::size_t> find_head_end(std::string_view buffer) {
    auto scan = scan_head(buffer);
    if (scan.kind != HeadScan::Kind::Complete) return std::nullopt;
    return scan.end;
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
    if (auto error = read_host(request)) return *error;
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
