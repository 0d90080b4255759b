/*
 * Turns an environment variable or a whole file into trimmed text, giving nullopt alike for an
 * unset or unreadable source, invalid UTF-8 and blank content.
 */
#include "sidecars/text.h"

#include "base/atomic_file.h"
#include "base/env_setting.h"
#include "base/process.h"

namespace ostrel::sidecars {

std::optional<std::string> env_text(const char* name) {
    auto value = env_value(name);
    if (!value || !process::is_valid_utf8(*value)) return std::nullopt;
    auto trimmed = trim_ascii(*value);
    // A value that is empty after trimming counts as unset, just like a missing one.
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
