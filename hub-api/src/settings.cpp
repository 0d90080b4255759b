/*
 * Builds HubSettings from the KEELBAY_V2_* variables, starting from the struct's defaults and
 * replacing only the variables that are set. Numbers and flags are parsed strictly, and the first
 * bad value ends loading with an error. The database URL is checked whether it came from the
 * environment or from the default. pairing_code_warning is a separate check that runs on already
 * loaded settings.
 */
#include "settings.h"

#include <charconv>

#include <libpq-fe.h>

namespace ostrel::hub {
namespace {

// An unset flag means false. The eight accepted spellings are compared exactly, so "TRUE" or "Yes"
// is an error rather than a guess.
Result<bool> read_flag(const EnvLookup& env, const char* name) {
    auto value = read_env_setting(env, name);
    if (!value) return false;
    if (*value == "1" || *value == "true" || *value == "yes" || *value == "on") return true;
    if (*value == "0" || *value == "false" || *value == "no" || *value == "off") return false;
    return failf("{} must be 1 or 0, not \"{}\"", name, *value);
}

Result<void> check_database_url(const std::string& url) {
    char* error = nullptr;
    // Only whether libpq can parse the string matters. The parsed options are freed at once, and
    // libpq's error text is freed unread, so it never reaches the message.
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (options != nullptr) {
        PQconninfoFree(options);
        return {};
    }
    PQfreemem(error);
    return fail("KEELBAY_V2_DB_URL is not a PostgreSQL connection URL that can be read (check its percent escapes)");
}

// Characters, not bytes: a code typed in another script is not made weaker by its encoding.
std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" is 0xC3
    // 0xA9 and counts once.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace

Result<HubSettings> load_settings(const EnvLookup& env) {
    HubSettings settings;
    if (auto bind = read_env_setting(env, "KEELBAY_V2_BIND")) settings.bind_address = *bind;
    if (auto port = read_env_setting(env, "KEELBAY_V2_PORT")) {
        unsigned value = 0;
        // The whole text must be digits. "8080x" stops early and fails the end check, from_chars
        // refuses a sign for an unsigned type, a huge number reports out of range, and 0 or 65536
        // fails the range check.
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (error != std::errc{} || end != port->data() + port->size() || value == 0 || value > 65535) {
            return failf("KEELBAY_V2_PORT must be a port number from 1 to 65535, not \"{}\"", *port);
        }
        settings.port = static_cast<std::uint16_t>(value);
    }
    if (auto url = read_env_setting(env, "KEELBAY_V2_DB_URL")) settings.database_url = *url;
    TRY(check_database_url(settings.database_url));
    settings.auto_migrate = TRY(read_flag(env, "KEELBAY_V2_AUTO_MIGRATE"));
    settings.auto_bootstrap = TRY(read_flag(env, "KEELBAY_V2_AUTO_BOOTSTRAP"));
    settings.secret = read_env_setting(env, "KEELBAY_V2_SECRET").value_or("");
    settings.pairing_code = read_env_setting(env, "KEELBAY_V2_PAIRING_CODE").value_or("");
    if (auto dir = read_env_setting(env, "KEELBAY_V2_DATA_DIR")) settings.data_dir = std::filesystem::path(*dir);
    if (auto dir = read_env_setting(env, "KEELBAY_V2_STATIC_DIR")) settings.static_dir = std::filesystem::path(*dir);
    settings.syncthing_url = read_env_setting(env, "KEELBAY_V2_SYNCTHING_URL").value_or("");
    settings.syncthing_home = read_env_setting(env, "KEELBAY_V2_SYNCTHING_HOME").value_or("");
    if (auto text = read_env_setting(env, "KEELBAY_V2_PAIRING_BODY_TIMEOUT_SECS")) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
        // Uses the same strict parse as the port, bounded to one hour. Leaving it unset keeps the
        // optional empty, so the server's own default applies.
        if (error != std::errc{} || end != text->data() + text->size() || value == 0 || value > 3600) {
            return failf("KEELBAY_V2_PAIRING_BODY_TIMEOUT_SECS must be a number of seconds from 1 to 3600, not \"{}\"",
                         *text);
        }
        settings.pairing_body_timeout = std::chrono::seconds(value);
    }
    return settings;
}

std::optional<std::string> pairing_code_warning(const HubSettings& settings) {
    // An empty code disables pairing, so there is nothing to warn about. Otherwise a 10-character
    // code, for example, yields a warning naming 10 and 16.
    if (settings.pairing_code.empty()) return std::nullopt;
    auto length = utf8_length(settings.pairing_code);
    if (length >= kMinSafePairingCodeLength) return std::nullopt;
    return fmt::format(
        "KEELBAY_V2_PAIRING_CODE is only {} characters long: a code shorter than {} characters can be guessed; "
        "use a longer random code",
        length, kMinSafePairingCodeLength);
}

}  // namespace ostrel::hub
