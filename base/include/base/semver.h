#pragma once
// Semantic versions (semver.org 2.0): parsing, printing and precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after "-", e.g. {"alpha", "1"} for "1.0.0-alpha.1".
    std::vector<std::string> pre_release;
    // Everything after "+", kept verbatim (e.g. "build.5"); empty when absent.
    std::string build;

    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses the full text as a version; nothing may precede or follow it.
Result<SemVer> parse_semver(std::string_view text);

// Orders two versions by precedence. Build metadata plays no part, so two versions that differ only in it
// compare equivalent even though operator== tells them apart.
std::strong_ordering compare_precedence(const SemVer& left, const SemVer& right);

}  // namespace ostrel
