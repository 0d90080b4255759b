#pragma once
// Decodes a chunked request body as its bytes arrive, holding the size limit while reading: a chunk that would
// take the body past the limit is refused as soon as its size line is read, before any of it is buffered.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::hub {

class ChunkedDecoder {
public:
    enum class State { NeedMore, Done, TooLarge, Malformed };

    explicit ChunkedDecoder(std::size_t max_body_bytes) : max_body_(max_body_bytes) {}

    // Reads as much of `input` as belongs to the body; `consumed` tells how much (bytes after the end of the body
    // belong to the next request). The decoded bytes are appended to body().
    State feed(std::string_view input, std::size_t& consumed);
    [[nodiscard]] std::string& body() { return body_; }

private:
    enum class Step { SizeLine, Data, DataEnd, Trailer, Finished };
    State read_line(std::string_view input, std::size_t& at, std::string_view& line, bool& complete);

    std::size_t max_body_;
    std::string body_;
    std::string line_;  // a size or trailer line that arrived in pieces
    Step step_ = Step::SizeLine;
    std::size_t chunk_left_ = 0;
    std::size_t trailer_bytes_ = 0;
};

}  // namespace ostrel::hub
