#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace ostrel {
namespace {

TEST(Text, TrimTakesOnlyTheGivenBlanksFromBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view blanks;
        std::string_view trimmed;
    };
    for (const auto& c : {
             Case{" \t\n\v\f\r a b \r\n", kAsciiWhiteSpace, "a b"}, Case{" \t\r\n", kAsciiWhiteSpace, ""},
             Case{"", kAsciiWhiteSpace, ""}, Case{"\fvalue\v", " \t\r\n", "\fvalue\v"},
             Case{"\xC2\xA0value", kAsciiWhiteSpace, "\xC2\xA0value"},  // no-break space is not ASCII
         }) {
        EXPECT_EQ(trim_ascii(c.text, c.blanks), c.trimmed) << '"' << c.text << '"';
    }
}

TEST(Text, UnicodeTrimTakesWhiteSpaceOfEveryKindOnlyWhole) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\xC2\xA0 hub\t\xE3\x80\x80", "hub"},         // no-break and ideographic spaces around ASCII's
        {"\xE2\x80\xA8\xC2\x85\xE2\x80\x8A\r\n", ""},  // line separator, next line, hair space
        {"a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},                                                                 // inner spaces stay
        {"\xE2\x80\x8B code \xE2\x80\x8B", "\xE2\x80\x8B code \xE2\x80\x8B"},  // zero width space is no white space
        {"\xA0"
         "code\xC2",
         "\xA0"
         "code\xC2"},  // halves of a space are not a space
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_white_space(text), trimmed) << '"' << text << '"';
}

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lowercase("HTTPS://Ex\xC3\x84mple-1_Z"), "https://ex\xC3\x84mple-1_z");
    EXPECT_TRUE(ascii_iequal("Bearer ", "bEARER "));
    EXPECT_TRUE(ascii_iequal("", ""));
    EXPECT_FALSE(ascii_iequal("Bearer", "Bearer "));
    EXPECT_FALSE(ascii_iequal("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ outside ASCII
    EXPECT_FALSE(ascii_iequal("[", "{"));                // 0x5B and 0x7B are not letters
}

}  // namespace
}  // namespace ostrel
