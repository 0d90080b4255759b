#include "sidecars/text.h"

#include "base/atomic_file.h"
#include "base/env_setting.h"
#include "base/process.h"

namespace ostrel::sidecars {

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::optional<std::string> env_text(const char* name) {
    auto value = env_value(name);
    if (!value || !process::is_valid_utf8(*value)) return std::nullopt;
    auto trimmed = trim_ascii(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> read_trimmed_text_file(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text || !process::is_valid_utf8(*text)) return std::nullopt;
    auto trimmed = trim_ascii(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace ostrel::sidecars
