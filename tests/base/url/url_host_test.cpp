#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/url.h"

namespace ostrel {
namespace {

// One typed host and the exact host text the parsed URL must hold.
struct HostCase {
    std::string input;  // the host as typed after "http://"
    std::string host;   // the serialised host
    // gtest uses this to name a failing parameter, so reports show the typed host rather than a
    // byte dump.
    friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.input; }
};

class SpecialHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(SpecialHost, SerialisesCanonically) {
    // "http" is a special scheme, so the full host parser runs. The trailing "/" ends the host
    // before the path.
    const auto url = parse_url("http://" + GetParam().input + "/");
    ASSERT_TRUE(url.has_value()) << url.error().plain_text();
    ASSERT_TRUE(url->host.has_value());
    // For IPv6 the stored host keeps its brackets.
    EXPECT_EQ(*url->host, GetParam().host);
}

// A trailing dot is dropped, "0x" and "0" prefixes select hex and octal, and percent escapes are
// decoded first. The last part fills all remaining bytes: in "1.65536", 65536 = 0x010000 spread
// over three bytes gives 1.1.0.0. A bare "0x" counts as zero.
INSTANTIATE_TEST_SUITE_P(
    Ipv4NumberForms, SpecialHost,
    ::testing::Values(HostCase{"1.2.3.4", "1.2.3.4"}, HostCase{"1.2.3.4.", "1.2.3.4"}, HostCase{"0x7f.1", "127.0.0.1"},
                      HostCase{"0X7F.0.0.01", "127.0.0.1"}, HostCase{"017700000001", "127.0.0.1"},
                      HostCase{"2130706433", "127.0.0.1"}, HostCase{"1.65536", "1.1.0.0"},
                      HostCase{"1.2.65535", "1.2.255.255"}, HostCase{"4294967295", "255.255.255.255"},
                      HostCase{"0x", "0.0.0.0"}, HostCase{"00", "0.0.0.0"},
                      HostCase{"0x00000000000000000000000007f.0.0.1", "127.0.0.1"}, HostCase{"%31.%32.3.4", "1.2.3.4"},
                      HostCase{"1.2.3.4\xEF\xBC\x8E", "1.2.3.4"},
                      // Only a numeric last label makes a domain an address.
                      HostCase{"1.2.3.x", "1.2.3.x"}, HostCase{"0x1g", "0x1g"}, HostCase{"a.1e", "a.1e"}));

// The longest run of zero pieces becomes "::", and the first run wins a tie, as in "1::2:0:0:3:4".
// A single zero piece is never compressed. Hex is lowercased and leading zeros dropped. A dotted
// tail becomes two hex pieces, so 192.168 gives c0a8 and 0.1 gives 1.
INSTANTIATE_TEST_SUITE_P(Ipv6Forms, SpecialHost,
                         ::testing::Values(HostCase{"[0:0:0:0:0:0:0:1]", "[::1]"}, HostCase{"[::]", "[::]"},
                                           HostCase{"[1:0:0:1:0:0:0:1]", "[1:0:0:1::1]"},
                                           HostCase{"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},
                                           HostCase{"[1:2:3:4:5:6:7:0]", "[1:2:3:4:5:6:7:0]"},
                                           HostCase{"[1:0:3:4:5:6:7:8]", "[1:0:3:4:5:6:7:8]"},
                                           HostCase{"[FE80::0001]", "[fe80::1]"}, HostCase{"[1::]", "[1::]"},
                                           HostCase{"[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
                                           HostCase{"[::1.2.3.4]", "[::102:304]"}));

// Domains are lowercased and percent-decoded. A label holding non-ASCII is written as an xn--
// A-label, and a label that maps to plain ASCII stays plain, as "-e" shows. Existing A-labels are
// only lowercased. Some characters are removed entirely during mapping, which is why "ab.com"
// comes back joined.
INSTANTIATE_TEST_SUITE_P(
    Domains, SpecialHost,
    ::testing::Values(HostCase{"EXAMPLE.com.", "example.com."}, HostCase{"a%2Eb", "a.b"},
                      HostCase{"ab--cd.com", "ab--cd.com"}, HostCase{"a_b-.com", "a_b-.com"},
                      HostCase{"b\xC3\xBC"
                               "cher.de",
                               "xn--bcher-kva.de"},
                      HostCase{"B\xC3\x9C"
                               "CHER.DE",
                               "xn--bcher-kva.de"},
                      // Non-transitional processing keeps the sharp s.
                      HostCase{"fa\xC3\x9F.de", "xn--fa-hia.de"}, HostCase{"\xEF\xBD\x85\xEF\xBD\x98.com", "ex.com"},
                      HostCase{"a\xE3\x80\x82"
                               "b\xC3\xBC",
                               "a.xn--b-eha"},
                      // ASCII labels next to a Unicode one keep their hyphens, as in a browser.
                      HostCase{"ab--cd.b\xC3\xBC"
                               "cher.de",
                               "ab--cd.xn--bcher-kva.de"},
                      HostCase{"XN--ZCA.com", "xn--zca.com"},
                      // Hyphens and other ASCII symbols inside a Unicode label are allowed (no IDNA2008 rules).
                      HostCase{"-b\xC3\xBC"
                               "cher",
                               "xn---bcher-4ya"},
                      HostCase{"ab--\xC3\xBC", "xn--ab---3ra"}, HostCase{"\xC3\xBC-", "xn----dha"},
                      HostCase{"x+\xC3\xBC.com", "xn--x+-yka.com"}, HostCase{"a_\xC3\xBC", "xn--a_-yka"},
                      HostCase{"-\xEF\xBD\x85", "-e"},
                      // ... and the A-labels written for them read back unchanged.
                      HostCase{"xn---bcher-4ya", "xn---bcher-4ya"}, HostCase{"XN--X+-YKA.com", "xn--x+-yka.com"},
                      HostCase{"%C3%BC.com", "xn--tda.com"},
                      HostCase{"a\xC2\xAD"
                               "b.com",
                               "ab.com"}));

}  // namespace
}  // namespace ostrel
