/*
 * Parses, prints and orders semantic versions. parse_semver_parts cuts off build metadata after
 * the first '+', then the pre-release after the first '-', and requires exactly three canonical
 * numbers in what is left. parse_semver adds the whole input as context to any error.
 * compare_precedence orders by the three numbers, then by the pre-release identifiers, and never
 * looks at build metadata.
 */
#include "base/semver.h"

#include <algorithm>
#include <charconv>

namespace ostrel {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_digit);
}

// A numeric field or identifier: digits only, and "0" is the only form allowed to start with a zero.
bool is_canonical_number(std::string_view text) {
    // Examples: "0" and "10" pass; "01" and "" fail.
    return is_all_digits(text) && (text.size() == 1 || text[0] != '0');
}

Result<std::uint64_t> parse_version_number(std::string_view text, std::string_view what) {
    if (!is_canonical_number(text)) {
        return failf("{} version \"{}\" is not a number without leading zeros", what, text);
    }
    std::uint64_t value = 0;
    // The digits check above leaves overflow as the only failure: "18446744073709551616", one past
    // the uint64 maximum, is reported as too large.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return failf("{} version \"{}\" is too large", what, text);
    }
    return value;
}

// Empty parts are kept: "1..2" gives {"1", "", "2"} and "" gives {""}, so callers see and reject
// empty identifiers or a wrong field count.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Only pre-release numbers must be canonical: build metadata such as "+001" is accepted while a
// pre-release "-01" is rejected.
Result<void> check_identifiers(std::string_view text, std::string_view what, bool numeric_must_be_canonical) {
    for (std::string_view identifier : split_dots(text)) {
        if (identifier.empty()) {
            return failf("{} has an empty identifier", what);
        }
        if (!std::ranges::all_of(identifier, is_identifier_char)) {
            return failf("{} identifier \"{}\" has characters other than [0-9A-Za-z-]", what, identifier);
        }
        if (numeric_must_be_canonical && is_all_digits(identifier) && !is_canonical_number(identifier)) {
            return failf("{} identifier \"{}\" has a leading zero", what, identifier);
        }
    }
    return {};
}

Result<SemVer> parse_semver_parts(std::string_view text) {
    SemVer version;

    // Cutting at '+' first keeps a '-' inside build metadata from starting a pre-release:
    // "1.0.0+build-5" has no pre-release.
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        TRY(check_identifiers(build, "build metadata", false));
        version.build = std::string(build);
        text = text.substr(0, plus);
    }

    // The core has no "-", so the first one starts the pre-release (which may itself contain "-").
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        std::string_view pre_release = text.substr(dash + 1);
        TRY(check_identifiers(pre_release, "pre-release", true));
        for (std::string_view identifier : split_dots(pre_release)) {
            version.pre_release.emplace_back(identifier);
        }
        text = text.substr(0, dash);
    }

    std::vector<std::string_view> core = split_dots(text);
    if (core.size() != 3) {
        return fail("expected MAJOR.MINOR.PATCH");
    }
    version.major = TRY(parse_version_number(core[0], "major"));
    version.minor = TRY(parse_version_number(core[1], "minor"));
    version.patch = TRY(parse_version_number(core[2], "patch"));
    return version;
}

std::strong_ordering compare_identifiers(const std::string& left, const std::string& right) {
    bool left_numeric = is_all_digits(left);
    bool right_numeric = is_all_digits(right);
    if (left_numeric && right_numeric) {
        // Without leading zeros a longer number is a larger one, so no size limit applies.
        if (auto by_length = left.size() <=> right.size(); std::is_neq(by_length)) {
            return by_length;
        }
        // Equal lengths compare digit by digit: "12" against "10" gives greater, while "9" against
        // "10" was already settled by length.
        return left.compare(right) <=> 0;
    }
    if (left_numeric != right_numeric) {
        // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Byte order, so upper case sorts first: "Beta" < "alpha".
    return left.compare(right) <=> 0;
}

}  // namespace

std::string SemVer::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        // The first identifier follows '-', later ones follow '.': {"rc", "1"} on 1.2.3 gives
        // "1.2.3-rc.1".
        text += i == 0 ? '-' : '.';
        text += pre_release[i];
    }
    if (!build.empty()) {
        text += '+';
        text += build;
    }
    return text;
}

Result<SemVer> parse_semver(std::string_view text) {
    auto parsed = parse_semver_parts(text);
    if (!parsed) {
        return fail(std::move(parsed.error()).context(fmt::format("invalid version \"{}\"", text)));
    }
    return parsed;
}

std::strong_ordering compare_precedence(const SemVer& left, const SemVer& right) {
    if (auto c = left.major <=> right.major; std::is_neq(c)) return c;
    if (auto c = left.minor <=> right.minor; std::is_neq(c)) return c;
    if (auto c = left.patch <=> right.patch; std::is_neq(c)) return c;
    // A pre-release ranks below the plain release of the same numbers.
    if (left.pre_release.empty() != right.pre_release.empty()) {
        return left.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // Identifiers are compared pairwise up to the shorter list; if all match, the longer list
    // ranks higher, so "1.0.0-alpha" < "1.0.0-alpha.1".
    std::size_t shared = std::min(left.pre_release.size(), right.pre_release.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (auto c = compare_identifiers(left.pre_release[i], right.pre_release[i]); std::is_neq(c)) return c;
    }
    return left.pre_release.size() <=> right.pre_release.size();
}

}  // namespace ostrel
