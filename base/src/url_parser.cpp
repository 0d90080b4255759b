// The basic URL parser's state machine, for absolute URLs (no base URL, no state override). The states and
// their order follow the URL Standard so that each branch can be checked against it line by line.

#include <cstddef>
#include <vector>

#include "base/url.h"
#include "url_host.h"
#include "url_percent.h"

namespace ostrel {

namespace {

using namespace url_detail;

// Returned by at() for any index outside the input, so the states see the end of input as one more
// character after the last.
constexpr int kEof = -1;

// One value per parser state. step() dispatches on state_, and each handler sets the next state
// and may move pointer_. Reaching NoScheme always fails, since this parser takes no base URL to
// resolve against.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Two bytes, an ASCII letter then ':' or '|': "C:" and "c|" match, while "C:/" and "1:" do not.
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// Only the ':' form. path() rewrites '|' to ':' in a file URL's first segment, so shorten_path()
// sees this form.
bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

// Compared lower-cased, so "%2E" counts too. The path state percent-encodes before this check, but
// '%' is outside the path set, so a literal "%2e" arrives unchanged.
bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || ascii_lowercase(segment) == "%2e";
}

// Any spelling of two dots, in either case: "..", ".%2E", "%2e." and "%2E%2e" all match.
bool is_double_dot_segment(std::string_view segment) {
    const std::string lower = ascii_lowercase(segment);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere (a URL pasted across
// lines still parses).
std::string preprocess(std::string_view input) {
    // Bytes up to 0x20 are the C0 controls and space. end never passes begin, so an all-space
    // input gives an empty string.
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (const char c : input.substr(begin, end - begin)) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    // Invalid UTF-8 becomes U+FFFD here, so every later state works on valid UTF-8.
    return sanitize_utf8(out);
}

// Lets each state return an error constant from url_error directly as its Result.
Result<void> failure(std::string_view text) {
    return fail(std::string(text));
}

// Walks input_ byte by byte through the states and fills url_ as it goes. Path segments gather in
// segments_ and are joined only at the end, because a later ".." may still remove earlier ones.
class Parser {
public:
    explicit Parser(std::string input) : input_(std::move(input)) {}

    // Each pass hands at(pointer_) to the current state. The pass at pointer_ == size is the
    // end-of-input step, and after it the loop stops. A state that moves pointer_ back makes the
    // loop revisit bytes, and because the check comes after the step, an end of input that is
    // handed back is delivered again.
    Result<Url> run() {
        const auto size = static_cast<std::ptrdiff_t>(input_.size());
        for (;; ++pointer_) {
            TRY(step(at(pointer_)));
            if (pointer_ >= size) break;
        }
        if (!url_.has_opaque_path) {
            for (const std::string& segment : segments_) url_.path += "/" + segment;
        }
        return std::move(url_);
    }

private:
    // Returns the byte as 0..255 so it never collides with kEof (-1). This also covers negative
    // indexes, which pointer_ can reach after a reconsume at index 0.
    int at(std::ptrdiff_t index) const {
        if (index < 0 || index >= static_cast<std::ptrdiff_t>(input_.size())) return kEof;
        return static_cast<unsigned char>(input_[static_cast<std::size_t>(index)]);
    }

    // Hands the current character to `next` as well: the loop's increment brings the pointer back to it.
    void reconsume_in(State next) {
        state_ = next;
        --pointer_;
    }

    // "/" always separates; for special schemes "\" does too.
    bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

    Result<void> step(int c) {
        switch (state_) {
            case State::SchemeStart:
                return scheme_start(c);
            case State::Scheme:
                return scheme(c);
            case State::NoScheme:
                return failure(url_error::kRelativeWithoutBase);
            case State::SpecialAuthoritySlashes:
                return special_authority_slashes(c);
            case State::SpecialAuthorityIgnoreSlashes:
                return special_authority_ignore_slashes(c);
            case State::PathOrAuthority:
                return path_or_authority(c);
            case State::Authority:
                return authority(c);
            case State::Host:
                return host(c);
            case State::Port:
                return port(c);
            case State::File:
                return file(c);
            case State::FileSlash:
                return file_slash(c);
            case State::FileHost:
                return file_host(c);
            case State::PathStart:
                return path_start(c);
            case State::Path:
                return path(c);
            case State::OpaquePath:
                return opaque_path(c);
            case State::Query:
                return query(c);
            case State::Fragment:
                return fragment(c);
        }
        return {};
    }

    // The first byte must be a letter; anything else goes to NoScheme, which fails on the next
    // step.
    Result<void> scheme_start(int c) {
        if (is_ascii_alpha(c)) {
            buffer_ += ascii_lower(static_cast<char>(c));
            state_ = State::Scheme;
        } else {
            reconsume_in(State::NoScheme);
        }
        return {};
    }

    // Scheme bytes are lower-cased as they are collected, so "HTTP:" gives "http". At ':' the
    // scheme chooses what follows: file, another special scheme, a non-special scheme followed by
    // "/" (that '/' is skipped here, so PathOrAuthority sees the next byte), or an opaque path
    // such as "mailto:x".
    Result<void> scheme(int c) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
            url_.scheme = std::move(buffer_);
            buffer_.clear();
            // special_ must be set before any later state runs, because is_slash() and the host
            // parsing read it.
            special_ = is_special_scheme(url_.scheme);
            if (url_.scheme == "file") {
                state_ = State::File;
            } else if (special_) {
                state_ = State::SpecialAuthoritySlashes;
            } else if (at(pointer_ + 1) == '/') {
                state_ = State::PathOrAuthority;
                ++pointer_;
            } else {
                url_.has_opaque_path = true;
                state_ = State::OpaquePath;
            }
        } else {
            // Not a scheme after all ("a b:c"): start over without one, which fails without a base.
            buffer_.clear();
            state_ = State::NoScheme;
            // Setting -1 makes the loop's increment land on 0, where NoScheme reports the error.
            // An input with no ':' at all, such as "abc", ends here at kEof.
            pointer_ = -1;
        }
        return {};
    }

    // Expects "//". When both slashes are there, the pointer steps over the first and the loop
    // over the second. Otherwise the byte is handed back, and the next state skips any slashes
    // anyway, so "http:/x" still reaches the authority.
    Result<void> special_authority_slashes(int c) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(pointer_ + 1) == '/') {
            ++pointer_;
        } else {
            --pointer_;
        }
        return {};
    }

    Result<void> special_authority_ignore_slashes(int c) {
        if (c != '/' && c != '\\') {
            reconsume_in(State::Authority);
        }
        return {};
    }

    Result<void> path_or_authority(int c) {
        if (c == '/') {
            state_ = State::Authority;
        } else {
            reconsume_in(State::Path);
        }
        return {};
    }

    // Collects bytes until the authority ends; each '@' turns the buffer so far into userinfo.
    // Example "a:b@c@d": the first '@' gives username "a" and password "b". The second '@'
    // prefixes "%40" to "c", and since the password has started, "%40c" is appended to it.
    Result<void> authority(int c) {
        if (c == '@') {
            // Only the last "@" ends the userinfo; earlier ones belong to it.
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (const char byte : buffer_) {
                if (byte == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                // Works one byte at a time so the split at ':' and the encoding share one pass.
                // '%' is outside the userinfo set, so the inserted "%40" passes through as it is.
                percent_encode_append(password_token_seen_ ? url_.password : url_.username, std::string_view(&byte, 1),
                                      EncodeSet::Userinfo);
            }
            buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_slash(c)) {
            if (at_sign_seen_ && buffer_.empty()) return failure(url_error::kEmptyHost);
            // Read the same text again, this time as host and port.
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::Host;
        } else {
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    // Buffers the host until ':' (the port) or the end of the authority. Inside "[...]" a ':'
    // belongs to an IPv6 literal. Non-special schemes pass is_opaque, so their host is not parsed
    // as a domain.
    Result<void> host(int c) {
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return failure(url_error::kEmptyHost);
            url_.host = TRY(parse_host(buffer_, !special_));
            buffer_.clear();
            state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_slash(c)) {
            --pointer_;
            if (special_ && buffer_.empty()) return failure(url_error::kEmptyHost);
            url_.host = TRY(parse_host(buffer_, !special_));
            buffer_.clear();
            state_ = State::PathStart;
        } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    Result<void> port(int c) {
        if (is_ascii_digit(c)) {
            buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_slash(c)) {
            if (!buffer_.empty()) {
                std::uint32_t value = 0;
                for (const char digit : buffer_) {
                    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
                    if (value > 65535) return failure(url_error::kInvalidPort);
                }
                const auto number = static_cast<std::uint16_t>(value);
                if (default_port(url_.scheme) == number) {
                    url_.port.reset();
                } else {
                    url_.port = number;
                }
                buffer_.clear();
            }
            reconsume_in(State::PathStart);
        } else {
            // Any other byte, such as the 'x' in "h:8x", makes the port invalid.
            return failure(url_error::kInvalidPort);
        }
        return {};
    }

    // A file URL always has a host, which stays empty unless file_host() finds one.
    Result<void> file(int c) {
        url_.host = "";
        if (c == '/' || c == '\\') {
            state_ = State::FileSlash;
        } else {
            reconsume_in(State::Path);
        }
        return {};
    }

    Result<void> file_slash(int c) {
        if (c == '/' || c == '\\') {
            state_ = State::FileHost;
        } else {
            reconsume_in(State::Path);
        }
        return {};
    }

    Result<void> file_host(int c) {
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer_;
            if (is_windows_drive_letter(buffer_)) {
                // "file://C:/x": the drive letter is the first path segment, not a host; the path state takes
                // the buffer as it is.
                state_ = State::Path;
            } else if (buffer_.empty()) {
                url_.host = "";
                state_ = State::PathStart;
            } else {
                std::string parsed = TRY(parse_host(buffer_, false));
                if (parsed == "localhost") parsed.clear();
                url_.host = std::move(parsed);
                buffer_.clear();
                state_ = State::PathStart;
            }
        } else {
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    Result<void> path_start(int c) {
        if (special_) {
            state_ = State::Path;
            if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
            url_.query = "";
            state_ = State::Query;
        } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
        } else if (c != kEof) {
            state_ = State::Path;
            if (c != '/') --pointer_;
        }
        return {};
    }

    // Removes the last segment, except a file URL's drive letter, which ".." never climbs above.
    void shorten_path() {
        if (url_.scheme == "file" && segments_.size() == 1 && is_normalized_windows_drive_letter(segments_[0])) {
            return;
        }
        if (!segments_.empty()) segments_.pop_back();
    }

    // Bytes gather percent-encoded in buffer_ until a separator. Then "." and ".." act on
    // segments_ instead of being stored. When the separator is not a slash, an empty segment keeps
    // the trailing slash: both "/a/b/.." and "/a/." give "/a/".
    Result<void> path(int c) {
        const bool slash = is_slash(c);
        if (c == kEof || slash || c == '?' || c == '#') {
            if (is_double_dot_segment(buffer_)) {
                shorten_path();
                if (!slash) segments_.emplace_back();
            } else if (is_single_dot_segment(buffer_)) {
                if (!slash) segments_.emplace_back();
            } else {
                // Only a file URL's first segment: "C|" becomes "C:".
                if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
                segments_.push_back(std::move(buffer_));
            }
            buffer_.clear();
            if (c == '?') {
                url_.query = "";
                state_ = State::Query;
            } else if (c == '#') {
                url_.fragment = "";
                state_ = State::Fragment;
            }
        } else {
            const char byte = static_cast<char>(c);
            percent_encode_append(buffer_, std::string_view(&byte, 1), EncodeSet::Path);
        }
        return {};
    }

    // The path goes straight into url_.path, and only controls and non-ASCII bytes are encoded, so
    // "mailto:a b" keeps its space.
    Result<void> opaque_path(int c) {
        if (c == '?') {
            url_.query = "";
            state_ = State::Query;
        } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
        } else if (c != kEof) {
            const char byte = static_cast<char>(c);
            percent_encode_append(url_.path, std::string_view(&byte, 1), EncodeSet::C0Control);
        }
        return {};
    }

    // The query is buffered and encoded in one go at '#' or at the end. url_.query was set to ""
    // on entering this state, so *url_.query holds a value here. Special schemes also encode the
    // single quote.
    Result<void> query(int c) {
        if (c == '#' || c == kEof) {
            percent_encode_append(*url_.query, buffer_, special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer_.clear();
            if (c == '#') {
                url_.fragment = "";
                state_ = State::Fragment;
            }
        } else {
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    // Every byte up to the end goes into the fragment; since '#' is outside the fragment set, a
    // later '#' is kept as it is.
    Result<void> fragment(int c) {
        if (c != kEof) {
            const char byte = static_cast<char>(c);
            percent_encode_append(*url_.fragment, std::string_view(&byte, 1), EncodeSet::Fragment);
        }
        return {};
    }

    std::string input_;
    // Signed, because reconsuming at index 0 and the scheme restart set it to -1 before the loop's
    // increment.
    std::ptrdiff_t pointer_ = 0;
    State state_ = State::SchemeStart;
    // Holds the text the current state is collecting. Each state clears it when done, and the
    // authority rewind relies on its size.
    std::string buffer_;
    bool special_ = false;
    // Carried from one '@' to the next within one authority; together with password_token_seen_ it
    // sends a later userinfo piece to the password once a ':' has been seen.
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    Url url_;
    // Path segments before joining. path() and shorten_path() add and remove them, and run() joins
    // them unless the path is opaque.
    std::vector<std::string> segments_;
};

}  // namespace

// Preprocesses the input, then runs one Parser over the result; the input must be an absolute URL.
Result<Url> parse_url(std::string_view input) {
    return Parser(preprocess(input)).run();
}

}  // namespace ostrel
