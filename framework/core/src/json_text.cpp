// The check that lets JSON text travel to a page untouched.

#include "framework/json_text.h"

namespace ostrel::framework {

Result<void> check_json_text(std::string_view text) {
    // The parser skips a leading byte order mark, but a page's JSON.parse does not accept one inside a message.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("JSON text starts with a byte order mark");
    // The parser also stops at a NUL byte as if the text ended there; JSON text never holds one (a string must
    // escape it), and whatever follows it would reach the page unchecked.
    if (text.find('\0') != std::string_view::npos) return fail("JSON text holds a NUL byte");
    if (nlohmann::json::accept(text)) return {};
    // Only the position is reported: the parser's own message quotes the text, which may hold a secret.
    try {
        const auto parsed = nlohmann::json::parse(text);
        (void)parsed;
    } catch (const nlohmann::json::parse_error& error) {
        return failf("not one JSON value (error at byte {})", error.byte);
    } catch (const nlohmann::json::exception&) {
    }
    return fail("not one JSON value");
}

}  // namespace ostrel::framework
