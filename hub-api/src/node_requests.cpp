#include "node_requests.h"

#include "base/text.h"

namespace ostrel::hub {
namespace {

// Request fields lose their spaces, tabs and line ends.
constexpr std::string_view kFieldBlanks = " \t\r\n";
// What a text field may hold before it is trimmed; the body's own size limit keeps this small anyway.
constexpr std::size_t kMaxFieldBytes = std::size_t{4} * 1024;

Result<nlohmann::json> parse_object(std::string_view body) {
    if (!json_nesting_within(body, kMaxJsonDepth)) return failf("the body nests deeper than {} levels", kMaxJsonDepth);
    auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return fail("the body is not valid JSON");
    if (!json.is_object()) return fail("the body must be a JSON object");
    return json;
}

Result<std::string> required_text(const nlohmann::json& object, const char* key, std::size_t max_bytes) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return failf("\"{}\" is missing", key);
    if (!found->is_string()) return failf("\"{}\" must be a string", key);
    auto text = found->get<std::string>();
    if (text.size() > max_bytes) return failf("\"{}\" is longer than {} bytes", key, max_bytes);
    return text;
}

// Decodes the next UTF-8 code point at `at` (the text was validated by the JSON parser).
char32_t next_code_point(std::string_view text, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length > text.size()) length = 1;
    char32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (byte(at + i) & 0x3F);
    at += length;
    return point;
}

// C0 and C1 controls and DEL: they break log lines and terminals.
bool is_control(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

// Characters that reorder or break the text around them when a name is shown: the bidirectional marks,
// embeddings, overrides and isolates, and the Unicode line and paragraph separators.
bool is_layout_character(char32_t point) {
    return point == 0x061C || point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069) || point == 0x2028 || point == 0x2029;
}

std::optional<std::string> name_problem(std::string_view name) {
    for (std::size_t at = 0; at < name.size();) {
        auto point = next_code_point(name, at);
        if (is_control(point)) return "\"name\" holds control characters";
        if (is_layout_character(point)) return "\"name\" holds direction or line-separator characters";
    }
    return std::nullopt;
}

// PostgreSQL cannot store U+0000 in jsonb, and no status needs it: refuse it as bad input.
bool holds_nul(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (key.find('\0') != std::string::npos || holds_nul(item)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (holds_nul(item)) return true;
        }
    }
    return false;
}

bool is_node_type(std::string_view type) {
    if (type.empty()) return false;
    for (char c : type) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

Result<RegisterRequest> parse_register_request(std::string_view body) {
    auto json = TRY(parse_object(body));
    RegisterRequest request;
    request.pairing_code = TRY(required_text(json, "pairing_code", kMaxPairingCodeBytes));
    if (request.pairing_code.empty()) return fail("\"pairing_code\" is empty");
    // The limit holds for the name as stored, after the trim: blanks around a name are not the sender's to pay for.
    request.name = std::string(trim_ascii(TRY(required_text(json, "name", kMaxFieldBytes)), kFieldBlanks));
    if (request.name.empty()) return fail("\"name\" is empty");
    if (request.name.size() > kMaxNodeNameBytes) return failf("\"name\" is longer than {} bytes", kMaxNodeNameBytes);
    if (auto problem = name_problem(request.name)) return fail(*problem);
    request.type = TRY(required_text(json, "type", kMaxNodeTypeBytes));
    if (!is_node_type(request.type)) {
        return fail("\"type\" must be lowercase letters, digits and underscores, such as \"slave\"");
    }
    return request;
}

Result<CheckinRequest> parse_checkin_request(std::string_view body) {
    CheckinRequest request;
    if (trim_ascii(body, kFieldBlanks).empty()) return request;
    auto json = TRY(parse_object(body));
    auto status = json.find("status");
    if (status == json.end() || status->is_null()) return request;
    if (!status->is_object()) return fail("\"status\" must be a JSON object");
    if (holds_nul(*status)) return fail("\"status\" holds a NUL character (\\u0000)");
    if (status->dump().size() > kMaxStatusBytes) return failf("\"status\" is larger than {} bytes", kMaxStatusBytes);
    request.status = *status;
    return request;
}

bool json_nesting_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::optional<std::string> bearer_token(std::string_view authorization) {
    constexpr std::string_view scheme = "Bearer ";
    if (authorization.size() <= scheme.size()) return std::nullopt;
    // The scheme name is case-insensitive in HTTP.
    if (!ascii_iequal(authorization.substr(0, scheme.size()), scheme)) return std::nullopt;
    auto token = std::string(trim_ascii(authorization.substr(scheme.size()), kFieldBlanks));
    if (token.empty() || token.find(' ') != std::string::npos) return std::nullopt;
    return token;
}

}  // namespace ostrel::hub
