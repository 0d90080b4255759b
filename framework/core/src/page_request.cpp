// Reading a page's request message, with an answerable error for everything that cannot be read.

#include "framework/page_request.h"

#include <charconv>

#include <fmt/format.h>

namespace ostrel::framework {
namespace {

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    return text;
}

// `{"id":N` at the start of the text, blanks allowed where JSON allows them.
std::optional<std::uint64_t> leading_id(std::string_view text) {
    text = skip_blanks(text);
    if (!text.starts_with('{')) return std::nullopt;
    text = skip_blanks(text.substr(1));
    if (!text.starts_with(R"("id")")) return std::nullopt;
    text = skip_blanks(text.substr(4));
    if (!text.starts_with(':')) return std::nullopt;
    text = skip_blanks(text.substr(1));
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc{} || end == text.data()) return std::nullopt;
    const std::string_view rest = skip_blanks(text.substr(static_cast<std::size_t>(end - text.data())));
    if (!rest.starts_with(',') && !rest.starts_with('}')) return std::nullopt;  // "12.5", "12e3": not an id
    return id;
}

// The parser's own words without its exception prefix and position: "[json.exception.parse_error.101] parse
// error at line 1, column 9: syntax error while parsing value - invalid string: ...; last read: '...'" ->
// "invalid string: ...".
std::string parse_failure(const nlohmann::json::parse_error& error) {
    std::string_view text = error.what();
    if (auto dash = text.find(" - "); dash != std::string_view::npos) text.remove_prefix(dash + 3);
    if (auto last = text.find("; last read"); last != std::string_view::npos) text = text.substr(0, last);
    return std::string(text);
}

std::optional<std::uint64_t> unsigned_id(const nlohmann::json& message) {
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) return std::nullopt;
    return id->get<std::uint64_t>();
}

}  // namespace

std::variant<PageRequest, UnreadableRequest> read_page_request(std::string_view text) {
    bool too_deep = false;
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            too_deep = too_deep || depth > kMaxRequestDepth;
            return !too_deep;  // keep nothing more once the limit is passed
        });
    } catch (const nlohmann::json::parse_error& error) {
        return UnreadableRequest{leading_id(text), fmt::format("the message cannot be read: {}", parse_failure(error))};
    }
    if (too_deep) {
        return UnreadableRequest{
            leading_id(text),
            fmt::format("the message cannot be read: it nests deeper than {} levels", kMaxRequestDepth)};
    }
    if (!message.is_object()) return UnreadableRequest{std::nullopt, "the message cannot be read: it is not an object"};
    const auto id = unsigned_id(message);
    if (!id) return UnreadableRequest{std::nullopt, "the message cannot be read: it has no request id"};
    auto command = message.find("cmd");
    if (command == message.end() || !command->is_string()) {
        return UnreadableRequest{id, "the message cannot be read: it names no command (`cmd` must be a string)"};
    }
    PageRequest request{*id, command->get<std::string>(), nlohmann::json::object()};
    if (auto args = message.find("args"); args != message.end() && !args->is_null()) request.args = std::move(*args);
    return request;
}

std::optional<std::uint64_t> page_request_id(std::string_view text) {
    auto read = read_page_request(text);
    if (const auto* request = std::get_if<PageRequest>(&read)) return request->id;
    return std::get<UnreadableRequest>(read).id;
}

}  // namespace ostrel::framework
