/*
 * Checks the semantic version parser and `compare_precedence` through tables of cases. Accepted
 * texts must print back byte for byte through `to_string`. Malformed texts must fail with an error
 * whose plain text mentions "invalid version". Precedence is checked along an ordered chain in
 * both directions and on edge cases where it ignores build metadata, although `==` on `SemVer`
 * does not.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(SemVer, ParsesAndPrintsBackTheSameText) {
    const char* texts[] = {
        "0.2.33",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-0.3.7",
        "1.0.0-x.7.z.92",
        "1.0.0-x-y-z.--",
        "1.0.0+20130313144700",
        "1.0.0-beta+exp.sha.5114f85",
        "1.0.0+21AF26D3----117B344092BD",
        "18446744073709551615.0.0",
        "1.0.0+001",
        "1.2.3----RC-SNAPSHOT.12.9.1--.12",
    };
    for (const char* text : texts) {
        auto parsed = parse_semver(text);
        // ASSERT stops this test at the first rejected text and prints the parser's full error
        // text with it.
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().full_text();
        // The round trip also shows that build metadata keeps leading zeros ("+001") and that the
        // largest unsigned 64-bit major is accepted.
        EXPECT_EQ(parsed->to_string(), text);
    }
}

TEST(SemVer, SplitsIntoFields) {
    auto parsed = parse_semver("1.2.3-rc.1-x+build.5-y");
    ASSERT_TRUE(parsed);
    // Only dots split pre-release identifiers, so "1-x" stays one identifier. Everything after '+'
    // stays one string, dots and hyphens included.
    EXPECT_EQ(*parsed, (SemVer{1, 2, 3, {"rc", "1-x"}, "build.5-y"}));
    // A plain version has an empty pre-release list and an empty build string.
    EXPECT_EQ(*parse_semver("0.2.33"), (SemVer{0, 2, 33, {}, ""}));
}

TEST(SemVer, RejectsMalformedText) {
    // Covers leading zeros in numeric fields and numeric pre-release identifiers, empty
    // identifiers or sections, surrounding blanks, a 'v' prefix, non-ASCII and underscore
    // characters, signs, and a major one past the unsigned 64-bit maximum.
    const char* texts[] = {
        "",
        "1",
        "1.2",
        "1.2.3.4",
        "01.2.3",
        "1.02.3",
        "1.2.03",
        "v1.2.3",
        " 1.2.3",
        "1.2.3 ",
        "1.2.3-",
        "1.2.3+",
        "1.2.3-a..b",
        "1.2.3-01",
        "1.2.3-a.00",
        "1.2.3+a..b",
        "1.2.3-é",
        "1.2.3+a_b",
        "-1.2.3",
        "1.2.-3",
        "1..3",
        "18446744073709551616.0.0",
        "1.2.3-+b",
        "+1.2.3",
        "1.2.3-a+b+c",
        "a.b.c",
    };
    for (const char* text : texts) {
        auto parsed = parse_semver(text);
        EXPECT_FALSE(parsed) << "accepted \"" << text << "\"";
        // EXPECT_FALSE does not stop the loop, so error() is read only when parsing actually
        // failed.
        if (!parsed) {
            EXPECT_NE(parsed.error().plain_text().find("invalid version"), std::string::npos);
        }
    }
}

TEST(SemVer, PrecedenceFollowsTheStandardChain) {
    // Each is lower than the next.
    const char* ordered[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1",
        "1.1.0",       "2.0.0",         "10.0.0",
    };
    // Compares each adjacent pair. Checking both directions makes each pair's order strict and not
    // merely non-equal.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto low = *parse_semver(ordered[i]);
        auto high = *parse_semver(ordered[i + 1]);
        EXPECT_EQ(compare_precedence(low, high), std::strong_ordering::less) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_EQ(compare_precedence(high, low), std::strong_ordering::greater);
    }
}

TEST(SemVer, PrecedenceEdgeCases) {
    struct Case {
        const char* left;
        const char* right;
        std::strong_ordering expected;
    };
    // The 24-digit identifiers are too large for 64 bits, yet they still compare as numbers, so
    // the shorter digit string is lower.
    const Case cases[] = {
        {"1.0.0+a", "1.0.0+b", std::strong_ordering::equal},  // build metadata ignored
        {"1.0.0-1+x", "1.0.0-1", std::strong_ordering::equal},
        {"1.0.0-2", "1.0.0-10", std::strong_ordering::less},  // numeric, not lexical
        {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", std::strong_ordering::less},
        {"1.0.0-999", "1.0.0-a", std::strong_ordering::less},    // numeric below alphanumeric
        {"1.0.0-1a", "1.0.0-2", std::strong_ordering::greater},  // "1a" is alphanumeric
        {"1.0.0-B", "1.0.0-a", std::strong_ordering::less},      // ASCII order
        {"1.0.0-a-b", "1.0.0-a.b", std::strong_ordering::greater},
        {"0.9.99", "1.0.0-0", std::strong_ordering::less},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_precedence(*parse_semver(c.left), *parse_semver(c.right)), c.expected)
            << c.left << " vs " << c.right;
    }
    // Unlike precedence, equality sees build metadata.
    EXPECT_NE(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b"));
}

}  // namespace
}  // namespace ostrel
