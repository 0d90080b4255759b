#pragma once
// Reading one request message of a page: {"id": N, "cmd": "NAME", "args": {...}}.
//
// Every request that names an id gets an answer, so a request the native side cannot read is not dropped: it
// comes back as an unreadable request with the reason, and the id when one can be found. The id is read even
// from text that is not valid JSON, as long as the text starts with it ({"id":N,...}), which is how the
// page's bridge writes every request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace ostrel::framework {

// Deeper nesting is refused: a value that deep would be written out and compared recursively.
inline constexpr int kMaxRequestDepth = 128;

struct PageRequest {
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args;  // an object unless the page sent another kind of value
};

struct UnreadableRequest {
    std::optional<std::uint64_t> id;  // none: nobody can be answered
    std::string reason;               // for the page: "the message cannot be read: ..."
};

std::variant<PageRequest, UnreadableRequest> read_page_request(std::string_view text);

// The id of a request, read as read_page_request reads it; none when the text names none.
std::optional<std::uint64_t> page_request_id(std::string_view text);

}  // namespace ostrel::framework
