#include "node_requests.h"

#include "base/text.h"

namespace ostrel::hub {
namespace {

// Request fields lose their spaces, tabs and line ends.
constexpr std::string_view kFieldBlanks = " \t\r\n";

Result<nlohmann::json> parse_object(std::string_view body) {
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

bool has_control_characters(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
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
    request.name = std::string(trim_ascii(TRY(required_text(json, "name", kMaxNodeNameBytes)), kFieldBlanks));
    if (request.name.empty()) return fail("\"name\" is empty");
    if (has_control_characters(request.name)) return fail("\"name\" holds control characters");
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
    if (status->dump().size() > kMaxStatusBytes) return failf("\"status\" is larger than {} bytes", kMaxStatusBytes);
    request.status = *status;
    return request;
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
