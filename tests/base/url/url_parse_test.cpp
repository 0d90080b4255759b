/*
 * Checks `parse_url` without a base URL in three ways. It checks the href each input serialises
 * to, the split-out components and origin, and the exact `url_error` text for rejected input. Each
 * href case also parses its own href again and requires an equal `Url`, so serialising a parsed
 * URL must be stable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "base/url.h"

namespace ostrel {
namespace {

// One input and the href it must serialise to, with scheme, authority, path, query and fragment
// all normalised.
struct HrefCase {
    std::string input;
    std::string href;
    // Failing parameters are named by their input text.
    friend void PrintTo(const HrefCase& c, std::ostream* os) { *os << c.input; }
};

class ParsesToHref : public ::testing::TestWithParam<HrefCase> {};

TEST_P(ParsesToHref, SerialisesAndReparsesToItself) {
    const HrefCase& c = GetParam();
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().plain_text();
    EXPECT_EQ(url->href(), c.href);
    // Reparsing the href must give an equal `Url`. This catches a serialisation that loses or
    // changes information even when the first href string matches.
    const auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value()) << again.error().plain_text();
    EXPECT_EQ(*again, *url);
}

// Leading C0 controls and spaces are trimmed, and tabs and newlines are removed anywhere. Default
// ports are dropped only for their own scheme, so ws keeps 443. Leading port zeros and an empty
// port are accepted, and backslashes act as slashes for special schemes. The last '@' ends the
// userinfo, so an earlier '@' is escaped as %40. After the first ':' a further ':' is escaped as
// %3A. Query and fragment use different escape sets.
INSTANTIATE_TEST_SUITE_P(
    SchemesAuthorityAndPorts, ParsesToHref,
    ::testing::Values(HrefCase{"HTTP://EXAMPLE.COM", "http://example.com/"},
                      HrefCase{"  \x01https://h/\t\n  ", "https://h/"}, HrefCase{"ht\ntp://h\r/a\tb", "http://h/ab"},
                      HrefCase{"http://h:80/", "http://h/"}, HrefCase{"https://h:443", "https://h/"},
                      HrefCase{"ws://h:80", "ws://h/"}, HrefCase{"wss://h:443", "wss://h/"},
                      HrefCase{"ftp://h:21", "ftp://h/"}, HrefCase{"ws://h:443", "ws://h:443/"},
                      HrefCase{"http://h:0000080", "http://h/"}, HrefCase{"http://h:65535", "http://h:65535/"},
                      HrefCase{"http://h:/", "http://h/"}, HrefCase{"foo://h:0", "foo://h:0"},
                      HrefCase{"http:h", "http://h/"}, HrefCase{"http:\\\\\\h\\a", "http://h/a"},
                      HrefCase{"http://u:p:q@h", "http://u:p%3Aq@h/"}, HrefCase{"http://@h", "http://h/"},
                      HrefCase{"http://:@h", "http://h/"}, HrefCase{"http://a@b@h", "http://a%40b@h/"},
                      HrefCase{"http://u s\"e^r:p@h", "http://u%20s%22e%5Er:p@h/"},
                      HrefCase{"http://h?a b'c\"d#e f`g", "http://h/?a%20b%27c%22d#e%20f%60g"}));

// Dot segments, escaped ones included, are removed and cannot climb above the root. A byte that is
// not valid UTF-8 becomes an escaped replacement character. Non-special schemes keep backslashes.
// For file URLs "C|" becomes "C:", a drive letter is not removed by "..", and "localhost" becomes
// an empty host. "foo:/.//x" gains "/." so that a path starting "//" is not read back as an
// authority.
INSTANTIATE_TEST_SUITE_P(
    Paths, ParsesToHref,
    ::testing::Values(HrefCase{"http://h/a/./b/../c", "http://h/a/c"},
                      HrefCase{"http://h/a/%2E/%2e%2E/b/.", "http://h/b/"}, HrefCase{"http://h/../../a", "http://h/a"},
                      HrefCase{"http://h/a/..", "http://h/"},
                      HrefCase{"http://h/a b/{x}?`^|", "http://h/a%20b/%7Bx%7D?`^|"},
                      HrefCase{"http://h/\xC3\xA9", "http://h/%C3%A9"}, HrefCase{"http://h/\xFF", "http://h/%EF%BF%BD"},
                      HrefCase{"http://h/a\\b", "http://h/a/b"}, HrefCase{"foo://h/a\\b", "foo://h/a\\b"},
                      HrefCase{"file:///C|/a/../..", "file:///C:/"}, HrefCase{"file://C:/x", "file:///C:/x"},
                      HrefCase{"file://host/C|/x", "file://host/C:/x"}, HrefCase{"file://LOCALHOST/x", "file:///x"},
                      HrefCase{"file:x", "file:///x"}, HrefCase{"FILE:///tmp", "file:///tmp"},
                      HrefCase{"foo:/.//x", "foo:/.//x"}, HrefCase{"foo:/a/..//x", "foo:/.//x"},
                      HrefCase{"foo://", "foo://"}, HrefCase{"foo://EXAMPLE.com/%41", "foo://EXAMPLE.com/%41"},
                      HrefCase{"mailto:a b@c", "mailto:a b@c"}, HrefCase{"a:\x01\x7F?q#f", "a:%01%7F?q#f"},
                      HrefCase{"foo:?q'#", "foo:?q'#"},
                      // ".." as the whole path still leaves an empty segment; only an exact drive letter such as
                      // "a:" survives "..".
                      HrefCase{"foo://h/..", "foo://h/"}, HrefCase{"foo:/..", "foo:/"},
                      HrefCase{"file:///a:b/..", "file:///"}, HrefCase{"file:///a:/..", "file:///a:/"}));

// `host` is nullopt when the URL has no host at all, as with mailto, and empty for a file URL with
// an empty authority. The two must stay distinct.
struct PartsCase {
    std::string input;
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::string origin;
};

TEST(ParseUrl, SplitsComponents) {
    const PartsCase cases[] = {
        {"http://user:pw@[::1]:8080/p?q#f", "http", "[::1]", 8080, "/p", "http://[::1]:8080"},
        {"https://H.example", "https", "h.example", std::nullopt, "/", "https://h.example"},
        {"file:///tmp", "file", "", std::nullopt, "/tmp", "null"},
        {"mailto:x@y", "mailto", std::nullopt, std::nullopt, "x@y", "null"},
        {"foo://Opaque:1/", "foo", "Opaque", 1, "/", "null"},
    };
    for (const PartsCase& c : cases) {
        // Inside a loop, this tags each failure with the input it came from.
        SCOPED_TRACE(c.input);
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << url.error().plain_text();
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->origin(), c.origin);
    }
    // Username and password are split at the first ':' of the userinfo.
    const auto url = parse_url("http://user:pw@h/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->username, "user");
    EXPECT_EQ(url->password, "pw");
    // No slash follows "mailto:", so the path is opaque rather than a list of segments.
    EXPECT_TRUE(parse_url("mailto:x")->has_opaque_path);
}

struct FailureCase {
    std::string input;
    // A view of a `url_error` constant, which must outlive the test parameters.
    std::string_view error;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.input; }
};

class RejectsWithText : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RejectsWithText, FailsWithTheStandardText) {
    const auto url = parse_url(GetParam().input);
    // The streamed message is only evaluated when the assertion fails, which is exactly when the
    // URL parsed, so href() is never called on an error.
    ASSERT_FALSE(url.has_value()) << "parsed as " << url->href();
    // The whole error text must match exactly, not just contain the constant.
    EXPECT_EQ(url.error().plain_text(), GetParam().error);
}

// Groups of failures follow. "Relative without base" covers an empty input, an input with no
// scheme, and a scheme that starts with a digit or holds a space. Empty hosts fail even with
// userinfo or a port. Ports fail on overflow, non-digits or a sign. IPv4 errors arise only when
// the last label is numeric. IPv6 fails on syntax and on a dotted tail with leading zeros. The
// domain and IDN errors are reached after percent-decoding.
INSTANTIATE_TEST_SUITE_P(
    Failures, RejectsWithText,
    ::testing::Values(
        FailureCase{"", url_error::kRelativeWithoutBase}, FailureCase{"//h/", url_error::kRelativeWithoutBase},
        FailureCase{"://h", url_error::kRelativeWithoutBase}, FailureCase{"1a:b", url_error::kRelativeWithoutBase},
        FailureCase{"a b:c", url_error::kRelativeWithoutBase}, FailureCase{"http://", url_error::kEmptyHost},
        FailureCase{"http://:80", url_error::kEmptyHost}, FailureCase{"http://u@", url_error::kEmptyHost},
        FailureCase{"http://u@:80", url_error::kEmptyHost}, FailureCase{"foo://:80", url_error::kEmptyHost},
        FailureCase{"http://h:65536", url_error::kInvalidPort},
        FailureCase{"http://h:99999999999999999999", url_error::kInvalidPort},
        FailureCase{"http://h:8o", url_error::kInvalidPort}, FailureCase{"http://h:-1", url_error::kInvalidPort},
        FailureCase{"http://[::1]x", url_error::kInvalidIpv6}, FailureCase{"http://1.2.3.256", url_error::kInvalidIpv4},
        FailureCase{"http://1.2.3.4.5", url_error::kInvalidIpv4},
        FailureCase{"http://4294967296", url_error::kInvalidIpv4}, FailureCase{"http://09", url_error::kInvalidIpv4},
        FailureCase{"http://1..2", url_error::kInvalidIpv4}, FailureCase{"http://a.0x1g.0x1", url_error::kInvalidIpv4},
        FailureCase{"http://[::1", url_error::kInvalidIpv6}, FailureCase{"http://[1:2:3]", url_error::kInvalidIpv6},
        FailureCase{"http://[1::2::3]", url_error::kInvalidIpv6},
        FailureCase{"http://[::1.2.3.04]", url_error::kInvalidIpv6},
        FailureCase{"http://[1:2:3:4:5:6:7:1.2.3.4]", url_error::kInvalidIpv6},
        FailureCase{"http://[g::]", url_error::kInvalidIpv6}, FailureCase{"foo://[x]", url_error::kInvalidIpv6},
        FailureCase{"http://a b", url_error::kInvalidDomainCharacter},
        FailureCase{"http://a%20b", url_error::kInvalidDomainCharacter},
        FailureCase{"http://a%25b", url_error::kInvalidDomainCharacter},
        FailureCase{"http://a<b", url_error::kInvalidDomainCharacter},
        FailureCase{"http://a^b", url_error::kInvalidDomainCharacter},
        FailureCase{"http://\xC3\xBC<.com", url_error::kInvalidDomainCharacter},
        FailureCase{"foo://a b", url_error::kInvalidDomainCharacter},
        FailureCase{"foo://a<b", url_error::kInvalidDomainCharacter}, FailureCase{"http://%80", url_error::kInvalidIdn},
        FailureCase{"http://xn--", url_error::kInvalidIdn}, FailureCase{"http://\xC2\xAD", url_error::kInvalidIdn},
        FailureCase{"http://a\xE2\x80\x8D.com", url_error::kInvalidIdn}));

}  // namespace
}  // namespace ostrel
