/*
 * Checks, through a table and direct calls, that trim_ascii strips only the characters passed as
 * blanks, from both ends, and that ascii_lowercase and ascii_iequal change or ignore only the
 * ASCII letters, leaving multibyte UTF-8 and punctuation bytes as they are.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
        // The quoted text is printed on failure so the failing row of the table can be told apart.
        EXPECT_EQ(trim_ascii(c.text, c.blanks), c.trimmed) << '"' << c.text << '"';
    }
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
