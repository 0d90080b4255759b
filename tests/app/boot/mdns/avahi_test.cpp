// The hub's announcement and hub discovery against a real avahi-daemon. Every case runs inside
// tests/support/with-avahi (its own namespace, bus and daemon); CMake picks the set-up per case.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hostname.h"
#include "boot/hub_discovery.h"
#include "boot/mdns_announcement.h"
#include "framework/gtk/avahi_mdns.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) out += buffer.data();
    ::pclose(pipe);
    return out;
}

// How avahi-browse's parsable output writes a name: letters, digits, "-" and "_" as they are, "." and "\" behind
// a backslash, anything else as a backslash and three decimal digits.
std::string browse_escaped(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_') {
            out += c;
        } else if (c == '.' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += fmt::format("\\{:03d}", byte);
        }
    }
    return out;
}

// The resolved lines ("=;…") of avahi-browse for the hub's type, waiting up to `timeout` for `wanted` to appear.
std::string resolved_lines_with(const std::string& wanted, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string lines;
    do {
        lines = run("avahi-browse -rpt _keeltwo._tcp 2>/dev/null | grep '^='");
        if (lines.find(wanted) != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
}

// Runs with the namespace's host name "hubbox", again with "hubbox.local", and with a 60-character one (whose
// instance name is cut to fit one label).
TEST(AvahiAdvertise, BrowseSeesTheInstanceWithItsPort) {
    test::LogCapture logs({"keel_bay_v2::boot"});
    const std::string host = host_name().value();
    const auto mdns = framework::gtk::make_avahi_mdns();
    advertise_hub_mdns(*mdns, 8123);
    const std::string instance = hub_instance_name([] { return host_name(); });
    EXPECT_EQ(instance, ("Keel-Bay@" + host).substr(0, 63));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info advertising " + instance + " on the local network (mDNS)"});
    EXPECT_TRUE(hub_mdns_responder_slot().filled());

    // "=;lo;IPv4;NAME;_keeltwo._tcp;local;HOST;ADDRESS;PORT;TXT"
    const std::string host_local = host.ends_with(".local") ? host : host + ".local";
    const std::string wanted = ";" + browse_escaped(instance) + ";_keeltwo._tcp;local;" + host_local + ";";
    const std::string lines = resolved_lines_with(wanted, 10s);
    EXPECT_THAT(lines, ::testing::HasSubstr(wanted));
    EXPECT_THAT(lines, ::testing::HasSubstr(";8123;"));
    if (host.ends_with(".local")) {
        // The dot inside the instance name is escaped, so the name stays one label.
        EXPECT_THAT(lines, ::testing::HasSubstr("Keel-Bay\\064" + host.substr(0, host.size() - 6) + "\\.local;"));
    }
}

TEST(AvahiAdvertise, WithoutADaemonOnlyWarns) {
    test::LogCapture logs({"keel_bay_v2::boot"});
    const auto mdns = framework::gtk::make_avahi_mdns();
    MdnsResponderSlot slot;
    advertise_hub_mdns(*mdns, 8000, slot, [] { return host_name(); });
    ASSERT_EQ(logs.lines().size(), 1U);
    EXPECT_THAT(logs.lines().front(), ::testing::StartsWith("warning mDNS advertise failed (non-fatal): "));
    EXPECT_FALSE(slot.filled());
}

// Another program on this machine announcing the same name first: the daemon refuses ours.
TEST(AvahiAdvertise, ASecondHubOfTheSameNameIsRefusedWithAWarning) {
    test::LogCapture logs({"keel_bay_v2::boot"});
    const auto mdns = framework::gtk::make_avahi_mdns();
    MdnsResponderSlot theirs;
    MdnsResponderSlot ours;
    advertise_hub_mdns(*mdns, 8123, theirs, [] { return host_name(); });
    advertise_hub_mdns(*mdns, 8124, ours, [] { return host_name(); });
    EXPECT_TRUE(theirs.filled());
    EXPECT_FALSE(ours.filled());
    EXPECT_TRUE(
        logs.wait_for("warning mDNS advertise failed (non-fatal): Local name collision", std::chrono::minutes(2)))
        << logs.lines().size();
}

// A second announcement in this process keeps the first responder, logs the same info line and nothing else, and
// leaves the first announcement on the network as it was.
TEST(AvahiAdvertise, ASecondAnnouncementInTheProcessKeepsTheFirst) {
    test::LogCapture logs({"keel_bay_v2::boot"});
    const auto mdns = framework::gtk::make_avahi_mdns();
    MdnsResponderSlot slot;
    advertise_hub_mdns(*mdns, 8123, slot, [] { return host_name(); });
    ASSERT_THAT(resolved_lines_with(";8123;", 10s), ::testing::HasSubstr(";8123;"));
    advertise_hub_mdns(*mdns, 8124, slot, [] { return host_name(); });
    const std::string info = "info advertising Keel-Bay@" + host_name().value() + " on the local network (mDNS)";
    EXPECT_EQ(logs.lines(), std::vector<std::string>(2, info));
    std::this_thread::sleep_for(1s);  // what a released registration would have withdrawn or failed by now
    const std::string lines = resolved_lines_with(";8123;", 10s);
    EXPECT_THAT(lines, ::testing::HasSubstr(";8123;"));
    EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr(";8124;")));
    EXPECT_EQ(logs.lines(), std::vector<std::string>(2, info));
}

// ---- discovery ----------------------------------------------------------------------------------------------

std::vector<DiscoveredHub> discover_here() {
    const test::TempDir nothing("ostrel-discovery");  // no tailscale tool, no daemon socket
    const auto mdns = framework::gtk::make_avahi_mdns();
    return discover_hubs(*mdns, nothing.path(), nothing.path());
}

TEST(AvahiDiscovery, NoHubGivesAnEmptyList) {
    EXPECT_TRUE(discover_here().empty());
}

TEST(AvahiDiscovery, OneAdvertisedHubGivesOneEntryWithItsPort) {
    const std::string host = host_name().value();
    const auto mdns = framework::gtk::make_avahi_mdns();
    advertise_hub_mdns(*mdns, 8123);
    resolved_lines_with(";8123;", 10s);
    // The name is the SRV target in full, with the root's final dot.
    EXPECT_EQ(discover_here(),
              (std::vector<DiscoveredHub>{{host + ".local.", "http://127.0.0.1:8123", "Local network"}}));
}

// The namespace's loopback goes down (the responder stops using it), and a veth pair becomes the only network: with
// global IPv6 addresses only, or with link-local ones only.
void ipv6_only_network(bool global_addresses) {
    std::string script = "ip link set lo down && ip link add v0 type veth peer name v1";
    if (global_addresses) {
        script +=
            " && sysctl -qw net.ipv6.conf.v0.addr_gen_mode=1 net.ipv6.conf.v1.addr_gen_mode=1"
            " && ip addr add 2001:db8::5/64 dev v0 nodad && ip addr add 2001:db8::6/64 dev v1 nodad";
    }
    script += " && ip link set v0 up && ip link set v1 up";
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
}

TEST(AvahiDiscovery, AnIPv6AddressIsWrittenInBrackets) {
    ipv6_only_network(true);
    const auto mdns = framework::gtk::make_avahi_mdns();
    advertise_hub_mdns(*mdns, 8123);
    const std::string lines = resolved_lines_with(";8123;", 15s);
    ASSERT_THAT(lines, ::testing::HasSubstr(";IPv6;"));
    const auto hubs = discover_here();
    ASSERT_FALSE(hubs.empty()) << lines;
    for (const auto& hub : hubs) {
        EXPECT_THAT(hub.address, ::testing::MatchesRegex(R"(http://\[2001:db8::[56]\]:8123)")) << lines;
    }
}

TEST(AvahiDiscovery, ALinkLocalAddressIsSkipped) {
    ipv6_only_network(false);
    const auto mdns = framework::gtk::make_avahi_mdns();
    advertise_hub_mdns(*mdns, 8123);
    const std::string lines = resolved_lines_with(";fe80:", 15s);
    ASSERT_THAT(lines, ::testing::HasSubstr(";8123;"));
    EXPECT_TRUE(discover_here().empty()) << lines;
}

}  // namespace
}  // namespace ostrel
