// Hub discovery: the address written for a resolved service, the local browse on the in-memory network, and the
// tailnet's rules against the stand-in `tailscale` tool.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boot/hub_discovery.h"
#include "framework/headless/memory_mdns.h"
#include "test_support/temp_dir.h"

namespace ostrel {
namespace {

using framework::MdnsAddress;
using framework::MdnsBrowseEvent;
using framework::MdnsResolvedService;
using framework::headless::MemoryMdns;

// An IPv4 address on "eth0" with scope 0; only the text varies between cases.
MdnsAddress v4(std::string text) {
    return {.family = MdnsAddress::Family::V4, .text = std::move(text), .scope = 0, .interface = "eth0"};
}
// An IPv6 address; the cases give the link-local fe80 ones scope 2 and leave the others at the
// default 0.
MdnsAddress v6(std::string text, std::uint32_t scope = 0) {
    return {.family = MdnsAddress::Family::V6, .text = std::move(text), .scope = scope, .interface = "eth0"};
}

// The third field names the source: "Local network" for the mDNS browse, "Tailscale" for tailnet
// peers.
DiscoveredHub local(std::string name, std::string address) {
    return {std::move(name), std::move(address), "Local network"};
}
DiscoveredHub tailnet(std::string name, std::string address) {
    return {std::move(name), std::move(address), "Tailscale"};
}

// Per the table, an IPv4 address wins whatever its position, IPv6 is written in brackets, fe80
// link-local IPv6 is skipped while a 169.254 IPv4 address is kept, and a list with nothing usable
// gives nullopt. The port comes from the service, 8123 in every case.
TEST(LocalHubAddress, PrefersIPv4BracketsIPv6SkipsLinkLocal) {
    struct Case {
        std::vector<MdnsAddress> addresses;
        std::optional<std::string> address;
    };
    const std::vector<Case> cases = {
        {{v4("192.168.1.20")}, "http://192.168.1.20:8123"},
        {{v6("2001:db8::20")}, "http://[2001:db8::20]:8123"},
        {{v6("2001:db8::20"), v4("192.168.1.20")}, "http://192.168.1.20:8123"},
        {{v6("fe80::1", 2), v6("2001:db8::20")}, "http://[2001:db8::20]:8123"},
        {{v6("fe80::1", 2), v4("10.0.0.7")}, "http://10.0.0.7:8123"},
        {{v6("fe80::1", 2)}, std::nullopt},
        {{v4("169.254.3.4")}, "http://169.254.3.4:8123"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const MdnsResolvedService service{
            .instance = "Keel-Bay@hub", .host_name = "hub.local", .port = 8123, .addresses = c.addresses};
        // The streamed text names the expected address, or "none", so a failure shows which case
        // broke.
        EXPECT_EQ(local_hub_address(service), c.address) << (c.address ? *c.address : "none");
    }
}

TEST(LocalBrowse, EveryResolutionWithAnAddressCountsOnce) {
    MemoryMdns mdns;
    const auto resolved = [](std::string host, std::uint16_t port, std::vector<MdnsAddress> addresses) {
        return MdnsBrowseEvent{.kind = MdnsBrowseEvent::Kind::ServiceResolved,
                               .instance = "Keel-Bay@" + host,
                               .resolved = MdnsResolvedService{.instance = "Keel-Bay@" + host,
                                                               .host_name = host + ".local.",
                                                               .port = port,
                                                               .addresses = std::move(addresses)}};
    };
    // Only ServiceResolved events add entries. The second identical resolution of "a" adds
    // nothing, but its new address 2001:db8::1 adds a second entry under the same name;
    // ServiceRemoved withdraws nothing already listed, and entries keep arrival order with the
    // resolved host name as their name.
    mdns.add_browse_events({
        {.kind = MdnsBrowseEvent::Kind::SearchStarted, .instance = {}, .resolved = {}},
        {.kind = MdnsBrowseEvent::Kind::ServiceFound, .instance = "Keel-Bay@a", .resolved = {}},
        resolved("a", 8000, {v4("10.0.0.1")}),
        resolved("a", 8000, {v4("10.0.0.1")}),     // the same service reported again, same address
        resolved("a", 8000, {v6("2001:db8::1")}),  // and with another address
        resolved("b", 9123, {}),                   // no address: ignored
        resolved("c", 9123, {v6("fe80::3", 2)}),   // only a link-local address: ignored
        {.kind = MdnsBrowseEvent::Kind::ServiceRemoved, .instance = "Keel-Bay@a", .resolved = {}},
        resolved("d", 9123, {v4("10.0.0.4")}),
    });
    // An empty folder holds neither the tailscale tool nor its socket, so the list is the local
    // browse alone.
    const test::TempDir nothing("ostrel-discovery");
    EXPECT_EQ(discover_hubs(mdns, nothing.path(), nothing.path()),
              (std::vector<DiscoveredHub>{local("a.local.", "http://10.0.0.1:8000"),
                                          local("a.local.", "http://[2001:db8::1]:8000"),
                                          local("d.local.", "http://10.0.0.4:9123")}));
}

// A network that never falls quiet: an event every few milliseconds, each a resolution of a hub of its own.
class BusyMdns final : public framework::Mdns {
public:
    struct Browse final : framework::MdnsBrowse {
        explicit Browse(BusyMdns& network) : owner(network) {}
        std::optional<MdnsBrowseEvent> next_event(std::chrono::milliseconds wait) override {
            {
                // The lock pairs with the one in the test's now(), which reads the same list.
                std::lock_guard lock(owner.mutex);
                owner.waits_started.push_back(std::chrono::steady_clock::now());
            }
            // A wait shorter than 5 ms is honoured, so the browse is never held up longer than it
            // asked.
            std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
            const auto n = ++count;
            return MdnsBrowseEvent{.kind = MdnsBrowseEvent::Kind::ServiceResolved,
                                   .instance = "hub",
                                   .resolved = MdnsResolvedService{.instance = "hub",
                                                                   .host_name = "hub.local.",
                                                                   .port = 8000,
                                                                   .addresses = {v4("10.0.0." + std::to_string(n))}}};
        }
        BusyMdns& owner;
        int count = 0;
    };
    struct Querier final : framework::MdnsQuerier {
        explicit Querier(BusyMdns& network) : owner(network) {}
        Result<std::unique_ptr<framework::MdnsBrowse>> browse(std::string_view /*type*/) override {
            return std::make_unique<Browse>(owner);
        }
        void shutdown() override {}
        BusyMdns& owner;
    };
    // Announcing is never possible on this network; only querying is offered.
    Result<std::unique_ptr<framework::MdnsResponder>> start_responder() override { return fail("none"); }
    Result<std::unique_ptr<framework::MdnsQuerier>> start_querier() override {
        return std::make_unique<Querier>(*this);
    }

    // Guards waits_started, whose length is the test's clock.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> waits_started;
};

// The cap ends a browse that never falls quiet: no wait starts once it has passed, and every resolution taken
// before it is listed. The browse's clock is the test's: each wait started moves it on 100 ms, so the 300 ms cap
// has passed after the third however fast the events come.
TEST(LocalBrowse, TheCapEndsABrowseThatNeverFallsQuiet) {
    BusyMdns mdns;
    const auto start = std::chrono::steady_clock::now();
    // Trace: the browse starts at now() equal to start; after the first wait it reads 100 ms,
    // after the second 200 ms, and after the third 300 ms, equal to the cap. No fourth wait
    // begins, so reaching the cap already counts as passed.
    const DiscoveryTimings timings{.browse_cap = std::chrono::milliseconds(300), .now = [&] {
                                       std::lock_guard lock(mdns.mutex);
                                       const auto waits = static_cast<int>(mdns.waits_started.size());
                                       return start + waits * std::chrono::milliseconds(100);
                                   }};
    const auto hubs = browse_local_hubs(mdns, timings);
    EXPECT_EQ(mdns.waits_started.size(), 3u);
    // Three events with three distinct addresses give three entries: none taken before the cap is
    // dropped.
    EXPECT_EQ(hubs.size(), mdns.waits_started.size());
    // A default DiscoveryTimings caps the browse at 5 seconds.
    EXPECT_EQ(DiscoveryTimings{}.browse_cap, std::chrono::seconds(5));
}

// An empty network, a network marked unavailable, and no facility at all each give an empty list
// rather than an error.
TEST(LocalBrowse, NoResponderOrNoHubGivesNothing) {
    const test::TempDir nothing("ostrel-discovery");
    MemoryMdns mdns;
    EXPECT_TRUE(discover_hubs(mdns, nothing.path(), nothing.path()).empty());
    mdns.set_unavailable("Daemon not running");
    EXPECT_TRUE(discover_hubs(mdns, nothing.path(), nothing.path()).empty());
    EXPECT_TRUE(discover_hubs(framework::no_mdns(), nothing.path(), nothing.path()).empty());
}

// A binaries folder holding the stand-in `tailscale`, a data folder with the daemon's socket, and the tool's
// answer and exit status chosen per case.
class TailnetTest : public ::testing::Test {
protected:
    // Both the tool at binaries/tailscale and the file data/tailscale/tailscaled.sock must exist
    // for any tailnet entry, as the missing-pieces test shows; the socket here is a plain file
    // holding one newline.
    TailnetTest() {
        std::filesystem::create_directories(binaries());
        // The tool is a symlink to the path the build defines as OSTREL_TAILSCALE_STANDIN; the
        // hang test replaces it.
        std::filesystem::create_symlink(OSTREL_TAILSCALE_STANDIN, binaries() / "tailscale");
        std::filesystem::create_directories(data() / "tailscale");
        std::ofstream(data() / "tailscale" / "tailscaled.sock").put('\n');
    }
    [[nodiscard]] std::filesystem::path binaries() const { return folder_.path() / "binaries"; }
    [[nodiscard]] std::filesystem::path data() const { return folder_.path() / "data"; }

    // Writes the tool's answer to status.json, overwriting the previous case. It points
    // OSTREL_TAILSCALE_STATUS at that file and sets OSTREL_TAILSCALE_EXIT to the exit code through
    // ScopedEnv objects that last for this call. With the default no_mdns(), only tailnet entries
    // can appear.
    std::vector<DiscoveredHub> discover(const std::string& status, int exit_status = 0,
                                        framework::Mdns& mdns = framework::no_mdns()) {
        const auto file = folder_.path() / "status.json";
        std::ofstream(file, std::ios::trunc) << status;
        const test::ScopedEnv answer("OSTREL_TAILSCALE_STATUS", file.string());
        const test::ScopedEnv code("OSTREL_TAILSCALE_EXIT", std::to_string(exit_status));
        return discover_hubs(mdns, binaries(), data());
    }

private:
    // Each test gets its own temporary folder holding both binaries and data.
    test::TempDir folder_{"ostrel-tailnet"};
};

TEST_F(TailnetTest, PeerRulesTable) {
    const std::string hub = R"("Tags":["tag:keelbay-v2"],"Online":true)";
    struct Case {
        std::string name;
        std::string status;
        std::vector<DiscoveredHub> hubs;
    };
    const std::vector<Case> cases = {
        {"tagged online peer, trailing dot",
         R"({"Peer":{"k":{"DNSName":"hub.tail.ts.net.",)" + hub + "}}}",
         {tailnet("hub.tail.ts.net.", "http://hub.tail.ts.net:8000")}},
        {"every trailing dot removed from the address",
         R"({"Peer":{"k":{"DNSName":"hub.ts.net..",)" + hub + "}}}",
         {tailnet("hub.ts.net..", "http://hub.ts.net:8000")}},
        {"no trailing dot", R"({"Peer":{"k":{"DNSName":"hub",)" + hub + "}}}", {tailnet("hub", "http://hub:8000")}},
        {"peers in byte order of their keys",
         R"({"Peer":{"b":{"DNSName":"two.",)" + hub + R"(},"a":{"DNSName":"one.",)" + hub +
             R"(},"B":{"DNSName":"zero.",)" + hub + "}}}",
         {tailnet("zero.", "http://zero:8000"), tailnet("one.", "http://one:8000"),
          tailnet("two.", "http://two:8000")}},
        {"Self is never listed", R"({"Self":{"DNSName":"me.",)" + hub + R"(},"Peer":{}})", {}},
        {"tag of another case", R"({"Peer":{"k":{"DNSName":"x.","Tags":["TAG:keelbay-v2"],"Online":true}}})", {}},
        {"tag with more to it", R"({"Peer":{"k":{"DNSName":"x.","Tags":["tag:keelbay-v2 "],"Online":true}}})", {}},
        {"non-string tags ignored",
         R"({"Peer":{"k":{"DNSName":"x.","Tags":[1,null,{"t":1},"tag:keelbay-v2"],"Online":true}}})",
         {tailnet("x.", "http://x:8000")}},
        {"Tags not an array", R"({"Peer":{"k":{"DNSName":"x.","Tags":"tag:keelbay-v2","Online":true}}})", {}},
        {"no Tags", R"({"Peer":{"k":{"DNSName":"x.","Online":true}}})", {}},
        {"Online false", R"({"Peer":{"k":{"DNSName":"x.","Tags":["tag:keelbay-v2"],"Online":false}}})", {}},
        {"Online missing", R"({"Peer":{"k":{"DNSName":"x.","Tags":["tag:keelbay-v2"]}}})", {}},
        {"Online the text true", R"({"Peer":{"k":{"DNSName":"x.","Tags":["tag:keelbay-v2"],"Online":"true"}}})", {}},
        {"Online one", R"({"Peer":{"k":{"DNSName":"x.","Tags":["tag:keelbay-v2"],"Online":1}}})", {}},
        {"DNSName not a string", R"({"Peer":{"k":{"DNSName":7,)" + hub + "}}}", {}},
        {"Peer not an object", R"({"Peer":[{"DNSName":"x.",)" + hub + "}]}", {}},
        {"no Peer", R"({"BackendState":"Running"})", {}},
        {"not JSON", "tailscale is stopped", {}},
        {"JSON with trailing garbage", R"({"Peer":{}} x)", {}},
        {"two tailnet peers with one address",
         R"({"Peer":{"a":{"DNSName":"hub.",)" + hub + R"(},"b":{"DNSName":"hub",)" + hub + "}}}",
         {tailnet("hub.", "http://hub:8000")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discover(c.status), c.hubs) << c.name;
    }
}

TEST_F(TailnetTest, FailingToolOrMissingPiecesGiveNoTailnetEntries) {
    const std::string listed = R"({"Peer":{"k":{"DNSName":"hub.","Tags":["tag:keelbay-v2"],"Online":true}}})";
    EXPECT_EQ(discover(listed).size(), 1U);
    // Exit status 1 drops the tailnet entries even though the answer lists a hub.
    EXPECT_TRUE(discover(listed, 1).empty());

    // The local entries survive a failing tool.
    MemoryMdns mdns;
    mdns.add_browse_events({MdnsBrowseEvent{
        .kind = MdnsBrowseEvent::Kind::ServiceResolved,
        .instance = "Keel-Bay@a",
        .resolved = MdnsResolvedService{
            .instance = "Keel-Bay@a", .host_name = "a.local.", .port = 8000, .addresses = {v4("10.0.0.1")}}}});
    // A failing tool costs only its own entries; the local browse still lists its hub.
    EXPECT_EQ(discover(listed, 1, mdns), std::vector<DiscoveredHub>{local("a.local.", "http://10.0.0.1:8000")});

    // The socket is removed, then restored while the tool is removed: either piece missing alone
    // yields no tailnet entry.
    std::filesystem::remove(data() / "tailscale" / "tailscaled.sock");
    EXPECT_TRUE(discover(listed).empty());
    std::ofstream(data() / "tailscale" / "tailscaled.sock").put('\n');
    std::filesystem::remove(binaries() / "tailscale");
    EXPECT_TRUE(discover(listed).empty());
}

// A tool that never answers is killed once its time is up, and counts as no answer.
TEST_F(TailnetTest, AToolThatHangsIsKilledAtItsTimeLimit) {
    const auto pid_file = data() / "tool.pid";
    std::filesystem::remove(binaries() / "tailscale");
    // The script records its process ID and then execs sleep, so the recorded ID is that of the
    // sleeping process itself.
    std::ofstream(binaries() / "tailscale") << "#!/bin/sh\necho $$ >'" << pid_file.string() << "'\nexec sleep 60\n";
    ::chmod((binaries() / "tailscale").c_str(), 0755);
    const auto started = std::chrono::steady_clock::now();
    // With a 300 ms limit the query returns empty; the 30 s bound, half the 60 s sleep, shows it
    // did not wait for the tool to finish.
    EXPECT_TRUE(query_tailnet_hubs(binaries(), data(), std::chrono::milliseconds(300)).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only checks whether the process still exists.
    EXPECT_NE(::kill(pid, 0), 0) << "the tool still runs";
    // A default DiscoveryTimings gives the tool 5 seconds.
    EXPECT_EQ(DiscoveryTimings{}.status_time_limit, std::chrono::seconds(5));
}

TEST_F(TailnetTest, ALocalEntryBeatsATailnetEntryWithTheSameAddress) {
    MemoryMdns mdns;
    const auto service = [](std::string host, std::string address, std::uint16_t port) {
        return MdnsBrowseEvent{.kind = MdnsBrowseEvent::Kind::ServiceResolved,
                               .instance = "Keel-Bay@" + host,
                               .resolved = MdnsResolvedService{.instance = "Keel-Bay@" + host,
                                                               .host_name = host,
                                                               .port = port,
                                                               .addresses = {v4(std::move(address))}}};
    };
    mdns.add_browse_events({service("hub.local.", "100.64.0.5", 8000), service("other.local.", "10.0.0.9", 8080)});
    const std::string status = R"({"Peer":{"a":{"DNSName":"100.64.0.5.","Tags":["tag:keelbay-v2"],"Online":true},)"
                               R"("b":{"DNSName":"hub.tail.ts.net.","Tags":["tag:keelbay-v2"],"Online":true}}})";
    EXPECT_EQ(discover(status, 0, mdns),
              (std::vector<DiscoveredHub>{local("hub.local.", "http://100.64.0.5:8000"),
                                          local("other.local.", "http://10.0.0.9:8080"),
                                          tailnet("hub.tail.ts.net.", "http://hub.tail.ts.net:8000")}));
}

}  // namespace
}  // namespace ostrel
