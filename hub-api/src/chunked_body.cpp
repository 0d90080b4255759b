#include "chunked_body.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "http_syntax.h"

namespace ostrel::hub {
namespace {

// A size line is hex digits plus optional extensions; trailers are rare and small. Anything longer is not a
// client that means well.
constexpr std::size_t kMaxLineBytes = 1024;
constexpr std::size_t kMaxTrailerBytes = std::size_t{8} * 1024;
constexpr std::size_t kMaxSizeDigits = 15;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view skip_token(std::string_view text) {
    while (!text.empty() && is_token_char(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    return text;
}

// A quoted string at the start of `text` (its opening quote included); what follows it, or nullopt when it is
// malformed or unfinished.
std::optional<std::string_view> skip_quoted(std::string_view text) {
    auto is_text = [](unsigned char c) { return c == '\t' || c >= 0x20 ? c != 0x7f : false; };
    for (std::size_t at = 1; at < text.size(); ++at) {
        auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') return text.substr(at + 1);
        if (c == '\\') {
            if (++at == text.size() || !is_text(static_cast<unsigned char>(text[at]))) return std::nullopt;
        } else if (!is_text(c)) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// What may follow a chunk's size: extensions `;name` or `;name=value` (a token or a quoted string), with blanks
// only where the grammar allows them. Anything else ("2 2", "2 junk", "2 ", a NUL) is refused: a proxy in front
// that read the line otherwise would disagree with us about where the request ends.
bool are_chunk_extensions(std::string_view rest) {
    while (!rest.empty()) {
        rest = skip_blanks(rest);
        if (rest.empty() || rest.front() != ';') return false;
        rest = skip_blanks(rest.substr(1));
        auto after_name = skip_token(rest);
        if (after_name.size() == rest.size()) return false;
        rest = after_name;
        auto before_equals = skip_blanks(rest);
        if (before_equals.empty() || before_equals.front() != '=') continue;
        rest = skip_blanks(before_equals.substr(1));
        if (!rest.empty() && rest.front() == '"') {
            auto after_value = skip_quoted(rest);
            if (!after_value) return false;
            rest = *after_value;
        } else {
            auto after_value = skip_token(rest);
            if (after_value.size() == rest.size()) return false;
            rest = after_value;
        }
    }
    return true;
}

// A trailer line is a header line: a name, a colon, a value of visible characters and blanks; no folding.
bool is_trailer_line(std::string_view line) {
    auto colon = line.find(':');
    return colon != std::string_view::npos && is_token(line.substr(0, colon)) && is_field_value(line.substr(colon + 1));
}

}  // namespace

ChunkedDecoder::State ChunkedDecoder::read_line(std::string_view input, std::size_t& at, std::string_view& line,
                                                bool& complete) {
    auto end = input.find('\n', at);
    auto piece = input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line_.size() + piece.size() > kMaxLineBytes) return State::Malformed;
    line_.append(piece);
    if (end == std::string_view::npos) {
        at = input.size();
        complete = false;
        return State::NeedMore;
    }
    at = end + 1;
    if (line_.empty() || line_.back() != '\r') return State::Malformed;
    line_.pop_back();
    if (line_.find('\r') != std::string::npos) return State::Malformed;
    line = line_;
    complete = true;
    return State::NeedMore;
}

ChunkedDecoder::State ChunkedDecoder::feed(std::string_view input, std::size_t& consumed) {
    std::size_t at = 0;
    while (step_ != Step::Finished && at < input.size()) {
        if (step_ == Step::Data) {
            auto take = std::min(chunk_left_, input.size() - at);
            body_.append(input.substr(at, take));
            at += take;
            chunk_left_ -= take;
            if (chunk_left_ == 0) step_ = Step::DataEnd;
            continue;
        }
        std::string_view line;
        bool complete = false;
        if (auto state = read_line(input, at, line, complete); state != State::NeedMore) {
            consumed = at;
            return state;
        }
        if (!complete) break;
        if (step_ == Step::DataEnd) {
            if (!line.empty()) return State::Malformed;
            step_ = Step::SizeLine;
        } else if (step_ == Step::SizeLine) {
            auto digits = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
            if (digits.empty() || digits.size() > kMaxSizeDigits) return State::Malformed;
            if (!are_chunk_extensions(line.substr(digits.size()))) return State::Malformed;
            std::size_t size = 0;
            for (char c : digits) size = size * 16 + static_cast<std::size_t>(hex_value(c));
            if (size > max_body_ - body_.size()) return State::TooLarge;
            chunk_left_ = size;
            step_ = size == 0 ? Step::Trailer : Step::Data;
        } else {  // Step::Trailer
            trailer_bytes_ += line.size();
            if (trailer_bytes_ > kMaxTrailerBytes) return State::Malformed;
            if (line.empty()) {
                step_ = Step::Finished;
            } else if (!is_trailer_line(line)) {
                return State::Malformed;
            }
        }
        line_.clear();
    }
    consumed = at;
    return step_ == Step::Finished ? State::Done : State::NeedMore;
}

}  // namespace ostrel::hub
