#include "records/hub_address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ostrel {
namespace {

struct NormalizeCase {
    std::string input;
    std::string canonical;  // empty when the call must fail
    std::string message;    // the failure text
    friend void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.input; }
};

class NormalizeHubAddress : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeHubAddress, GivesCanonicalAddressOrMessage) {
    const NormalizeCase& c = GetParam();
    const auto result = normalize_hub_address(c.input);
    if (c.canonical.empty()) {
        ASSERT_FALSE(result.has_value()) << "got " << *result;
        EXPECT_EQ(result.error(), c.message);
    } else {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, c.canonical);
        // The first-run flow normalises twice; the second pass must not change anything.
        const auto again = normalize_hub_address(*result);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(*again, *result);
    }
}

// The documented table of inputs and results.
INSTANTIATE_TEST_SUITE_P(
    DocumentedCases, NormalizeHubAddress,
    ::testing::Values(
        NormalizeCase{"", "", "enter a hub address"}, NormalizeCase{"   \t ", "", "enter a hub address"},
        NormalizeCase{"///", "", "enter a hub address"}, NormalizeCase{"office-mac", "http://office-mac:8000", ""},
        NormalizeCase{"  OFFICE-MAC  ", "http://office-mac:8000", ""},
        NormalizeCase{"10.0.0.4:9000/", "http://10.0.0.4:9000", ""},
        NormalizeCase{"http://10.0.0.4:8000", "http://10.0.0.4:8000", ""},
        NormalizeCase{"http://office-mac:80", "http://office-mac:8000", ""},
        NormalizeCase{"https://office-mac:443/", "https://office-mac", ""},
        NormalizeCase{"https://office-mac:8443", "https://office-mac:8443", ""},
        NormalizeCase{"http://office-mac/some/path?x=1", "http://office-mac:8000", ""},
        NormalizeCase{"[fe80::1]:8000", "http://[fe80::1]:8000", ""}, NormalizeCase{"http://", "http://http:8000", ""},
        NormalizeCase{"ftp://office-mac", "", "ftp:// is not supported — use http:// or https://"},
        NormalizeCase{"FILE:///tmp", "", "file:// is not supported — use http:// or https://"},
        NormalizeCase{"http://:8000", "", "http://:8000 is not a valid address (empty host)"},
        NormalizeCase{"office-mac:99999", "", "office-mac:99999 is not a valid address (invalid port number)"},
        NormalizeCase{"://office-mac", "", "://office-mac is not a valid address (relative URL without a base)"}));

// Beyond the table: white space outside ASCII, userinfo, fragments, IDNA and the other parser failures, whose
// message must quote the trimmed text (slashes and blanks gone, no "http://" added).
INSTANTIATE_TEST_SUITE_P(
    MoreCases, NormalizeHubAddress,
    ::testing::Values(
        // No-break, ideographic, line-separator, thin and next-line spaces around the address.
        NormalizeCase{"\xC2\xA0office-mac\xE3\x80\x80", "http://office-mac:8000", ""},
        NormalizeCase{"\xE2\x80\xA8\xE2\x80\x89 https://hub.example/ \xC2\x85", "https://hub.example", ""},
        NormalizeCase{"\xC2\xA0\xE3\x80\x80//", "", "enter a hub address"},
        // A zero-width space is not white space; it survives trimming and IDNA then drops it from the host.
        NormalizeCase{"\xE2\x80\x8Bhub", "http://hub:8000", ""},
        NormalizeCase{"https://user:secret@hub.example:8443/x#frag", "https://hub.example:8443", ""},
        NormalizeCase{"HTTPS://HUB.Example", "https://hub.example", ""},
        NormalizeCase{"http://[::FFFF:10.0.0.4]", "http://[::ffff:a00:4]:8000", ""},
        NormalizeCase{"0x0a.0.0.4", "http://10.0.0.4:8000", ""},
        NormalizeCase{"http://10.0.0.4:08000", "http://10.0.0.4:8000", ""},
        NormalizeCase{"https://hub:0", "https://hub:0", ""},
        NormalizeCase{"bücher.example", "http://xn--bcher-kva.example:8000", ""},
        NormalizeCase{"office-mac?x=1#y", "http://office-mac:8000", ""},
        NormalizeCase{"ws://hub", "", "ws:// is not supported — use http:// or https://"},
        NormalizeCase{"mailto://hub", "", "mailto:// is not supported — use http:// or https://"},
        NormalizeCase{"1.2.3.256/", "", "1.2.3.256 is not a valid address (invalid IPv4 address)"},
        NormalizeCase{"[fe80::1", "", "[fe80::1 is not a valid address (invalid IPv6 address)"},
        NormalizeCase{" office mac/ ", "", "office mac is not a valid address (invalid domain character)"},
        NormalizeCase{"hub:80x", "", "hub:80x is not a valid address (invalid port number)"},
        NormalizeCase{"1http://hub", "", "1http://hub is not a valid address (relative URL without a base)"}));

}  // namespace
}  // namespace ostrel
