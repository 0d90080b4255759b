#pragma once
// Small text helpers of the launch rules: trimmed environment values and trimmed text files, where blank means
// unset.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace ostrel::sidecars {

// The variable's value, trimmed, when it is set, valid text and not blank.
std::optional<std::string> env_text(const char* name);
// The file's content, trimmed, when it is readable, valid text and not blank.
std::optional<std::string> read_trimmed_text_file(const std::filesystem::path& path);

}  // namespace ostrel::sidecars
