#pragma once
// Reading and checking the bodies and headers of the node routes. Everything here is pure, so that what the
// server accepts is tested without a server.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ostrel::hub {

inline constexpr std::size_t kMaxNodeNameBytes = 128;
inline constexpr std::size_t kMaxNodeTypeBytes = 32;
inline constexpr std::size_t kMaxPairingCodeBytes = 256;
inline constexpr std::size_t kMaxStatusBytes = std::size_t{16} * 1024;
// How deeply arrays and objects may nest in a body. Checked on the text before it is parsed, so that nothing
// that walks a value recursively ever meets a deeper one.
inline constexpr std::size_t kMaxJsonDepth = 32;

struct RegisterRequest {
    std::string pairing_code;
    std::string name;  // trimmed
    std::string type;
};

// {"pairing_code": text, "name": text, "type": text}; other keys are ignored. The error says what is wrong
// with the body in words a client can show.
Result<RegisterRequest> parse_register_request(std::string_view body);

struct CheckinRequest {
    std::optional<nlohmann::json> status;  // an object the node reports about itself
};

// An empty body, or {"status": object}; the status is kept as sent, up to a bounded size.
Result<CheckinRequest> parse_checkin_request(std::string_view body);

// Whether arrays and objects in the JSON text nest at most `max_depth` deep. Reads the text without
// recursion; brackets inside strings do not count. Says nothing about whether the text is valid JSON.
bool json_nesting_within(std::string_view text, std::size_t max_depth);

// The token of an "Authorization: Bearer <token>" header; nullopt for any other form.
std::optional<std::string> bearer_token(std::string_view authorization);

}  // namespace ostrel::hub
