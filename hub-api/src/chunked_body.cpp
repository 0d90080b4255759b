#include "chunked_body.h"

#include <algorithm>

namespace ostrel::hub {
namespace {

// A size line is hex digits plus optional extensions; trailers are rare and small. Anything longer is not a
// client that means well.
constexpr std::size_t kMaxLineBytes = 1024;
constexpr std::size_t kMaxTrailerBytes = std::size_t{8} * 1024;
constexpr std::size_t kMaxSizeDigits = 15;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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
            auto digits = line.substr(0, line.find_first_of("; \t"));
            if (digits.empty() || digits.size() > kMaxSizeDigits) return State::Malformed;
            std::size_t size = 0;
            for (char c : digits) {
                int value = hex_digit(c);
                if (value < 0) return State::Malformed;
                size = size * 16 + static_cast<std::size_t>(value);
            }
            if (size > max_body_ - body_.size()) return State::TooLarge;
            chunk_left_ = size;
            step_ = size == 0 ? Step::Trailer : Step::Data;
        } else {  // Step::Trailer
            trailer_bytes_ += line.size();
            if (trailer_bytes_ > kMaxTrailerBytes) return State::Malformed;
            if (line.empty()) step_ = Step::Finished;
        }
        line_.clear();
    }
    consumed = at;
    return step_ == Step::Finished ? State::Done : State::NeedMore;
}

}  // namespace ostrel::hub
