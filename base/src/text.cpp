#include "base/text.h"

namespace ostrel {

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

namespace {

// The code points with the Unicode White_Space property beyond ASCII's, UTF-8 encoded.
constexpr std::string_view kNonAsciiWhiteSpace[] = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",                                                                  // U+2028 line separator
    "\xE2\x80\xA9",                                                                  // U+2029 paragraph separator
    "\xE2\x80\xAF",                                                                  // U+202F narrow no-break space
    "\xE2\x81\x9F",                                                                  // U+205F medium mathematical space
    "\xE3\x80\x80",                                                                  // U+3000 ideographic space
};

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
    for (bool trimmed = true; trimmed;) {
        text = trim_ascii(text);
        trimmed = false;
        for (const std::string_view space : kNonAsciiWhiteSpace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                trimmed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                trimmed = true;
            }
        }
    }
    return text;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace ostrel
