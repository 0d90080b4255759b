/*
 * Checks that query values are percent-encoded with unreserved characters kept and every other
 * byte written as upper-case %XX, and that host_name returns a non-empty name.
 */
#include <gtest/gtest.h>

#include "base/hostname.h"
#include "base/percent.h"

namespace ostrel {
namespace {

TEST(PercentEncoding, KeepsUnreservedAndEncodesEveryOtherByteUpperCase) {
    struct Case {
        const char* text;
        const char* encoded;
    };
    // Multi-byte UTF-8 text is encoded byte by byte, and '*', '!', quote and parentheses are
    // encoded too.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"desktop-1", "desktop-1"},
        {"a b+c&d=e/f?g#h%", "a%20b%2Bc%26d%3De%2Ff%3Fg%23h%25"},
        {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
        {"\x7F\x01*!'()", "%7F%01%2A%21%27%28%29"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_encode_query_value(c.text), c.encoded) << c.text;
    }
}

TEST(HostName, ReadsANonEmptyName) {
    // The name varies by machine, so only success and non-emptiness are checked.
    auto name = host_name();
    ASSERT_TRUE(name) << name.error().full_text();
    EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace ostrel
