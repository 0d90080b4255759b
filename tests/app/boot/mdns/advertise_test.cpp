// The hub's mDNS announcement on the in-memory network: names, the responder slot and the warning on failure.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boot/mdns_announcement.h"
#include "framework/headless/memory_mdns.h"
#include "test_support/log_capture.h"

namespace ostrel {
namespace {

using framework::headless::MemoryMdns;

// Returns a reader that answers with the given name on every call; the lambda holds its own copy
// of the name, so it stays valid after the argument is gone.
HostNameReader host(std::string name) {
    return [name] { return Result<std::string>(name); };
}
// A reader that always fails; the table expects the fallback instance "Keel-Bay@server" and host
// "hub-server.local." from it.
HostNameReader no_host() {
    return [] { return Result<std::string>(std::unexpected(ChainedError("gethostname failed"))); };
}

TEST(HubMdnsNames, InstanceAndHostTable) {
    struct Case {
        HostNameReader reader;
        std::string instance;
        std::string host;
    };
    // The host gets ".local." appended unless it already ends in lower-case ".local", so
    // "studio.LOCAL" is extended. The 9-byte "Keel-Bay@" prefix leaves 54 bytes for the name: 60
    // h's are cut to 54; 53 h's plus the 2-byte é make 64 bytes, so é goes; 52 h's leave room for
    // neither 3-byte €; 51 h's plus the 4-byte emoji make 64 and it goes, while 50 h's make
    // exactly 63 and it stays.
    const std::vector<Case> cases = {
        {host("studio"), "Keel-Bay@studio", "studio.local."},
        {host("studio.local"), "Keel-Bay@studio.local", "studio.local."},
        {host("studio.LOCAL"), "Keel-Bay@studio.LOCAL", "studio.LOCAL.local."},
        {host("studio.lan"), "Keel-Bay@studio.lan", "studio.lan.local."},
        {no_host(), "Keel-Bay@server", "hub-server.local."},
        // The instance name is one DNS label, at most 63 bytes: a longer one keeps its longest prefix that ends
        // at a whole character; the host name is not cut.
        {host(std::string(54, 'h')), "Keel-Bay@" + std::string(54, 'h'), std::string(54, 'h') + ".local."},
        {host(std::string(60, 'h')), "Keel-Bay@" + std::string(54, 'h'), std::string(60, 'h') + ".local."},
        {host(std::string(53, 'h') + "\u00e9"), "Keel-Bay@" + std::string(53, 'h'),
         std::string(53, 'h') + "\u00e9.local."},
        {host(std::string(52, 'h') + "\u20ac\u20ac"), "Keel-Bay@" + std::string(52, 'h'),
         std::string(52, 'h') + "\u20ac\u20ac.local."},
        {host(std::string(51, 'h') + "\U0001F600"), "Keel-Bay@" + std::string(51, 'h'),
         std::string(51, 'h') + "\U0001F600.local."},
        {host(std::string(50, 'h') + "\U0001F600"), "Keel-Bay@" + std::string(50, 'h') + "\U0001F600",
         std::string(50, 'h') + "\U0001F600.local."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hub_instance_name(c.reader), c.instance);
        EXPECT_EQ(hub_host_name(c.reader), c.host);
    }
}

TEST(HubMdnsAdvertise, RegistersOnceAndKeepsTheFirstResponder) {
    // Captures the log lines of the "keel_bay_v2::boot" target, each written as its level, a space
    // and the message.
    test::LogCapture logs({"keel_bay_v2::boot"});
    MemoryMdns mdns;
    MdnsResponderSlot slot;
    advertise_hub_mdns(mdns, 8123, slot, host("studio.local"));
    ASSERT_EQ(mdns.registered().size(), 1U);
    const auto service = mdns.registered().front();
    EXPECT_EQ(service.instance, "Keel-Bay@studio.local");
    EXPECT_EQ(service.type, "_keeltwo._tcp.local.");
    EXPECT_EQ(service.host, "studio.local.");
    EXPECT_EQ(service.port, 8123);
    EXPECT_TRUE(slot.filled());
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"info advertising Keel-Bay@studio.local on the local network (mDNS)"});

    // A second announcement in the same process keeps the first responder; the second one is released with the
    // same info line and no warning.
    advertise_hub_mdns(mdns, 9000, slot, host("studio.local"));
    // One live responder and one registration: the second call neither replaced the first nor
    // added its port 9000.
    EXPECT_EQ(mdns.live_responders(), 1);
    ASSERT_EQ(mdns.registered().size(), 1U);
    EXPECT_EQ(mdns.registered().front().port, 8123);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>(2, "info advertising Keel-Bay@studio.local on the local network (mDNS)"));
}

TEST(HubMdnsAdvertise, AFailedAnnouncementLeavesTheSlotToTheNextOne) {
    test::LogCapture logs({"keel_bay_v2::boot"});
    MemoryMdns mdns;
    MdnsResponderSlot slot;
    // This name makes the announcement fail, and the slot stays empty so that a later call can
    // still fill it.
    advertise_hub_mdns(mdns, 8000, slot, host("bad." + std::string(70, 'x')));
    EXPECT_FALSE(slot.filled());
    advertise_hub_mdns(mdns, 8000, slot, host("studio"));
    EXPECT_TRUE(slot.filled());
    ASSERT_EQ(mdns.registered().size(), 1U);
    EXPECT_EQ(mdns.registered().front().instance, "Keel-Bay@studio");
    // Only the last line is checked, because the failed first attempt logged its own line before
    // it.
    EXPECT_EQ(logs.lines().back(), "info advertising Keel-Bay@studio on the local network (mDNS)");
}

TEST(HubMdnsAdvertise, EveryFailureIsOneWarning) {
    test::LogCapture logs({"keel_bay_v2::boot"});
    MemoryMdns mdns;
    MdnsResponderSlot slot;
    // Makes starting a responder fail with this text, which the warning repeats after
    // "(non-fatal): ".
    mdns.set_unavailable("Daemon not running");
    advertise_hub_mdns(mdns, 8000, slot, host("studio"));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"warning mDNS advertise failed (non-fatal): Daemon not running"});
    EXPECT_FALSE(slot.filled());

    // A description the responder refuses: the responder is released again.
    mdns.set_unavailable(std::nullopt);
    // The responder starts but refuses the 80-character host name; a live count of zero shows it
    // was shut down again, and nothing stays registered.
    advertise_hub_mdns(mdns, 8000, slot, host(std::string(80, 'x')));
    EXPECT_EQ(logs.lines().back(), "warning mDNS advertise failed (non-fatal): Invalid host name");
    EXPECT_EQ(mdns.live_responders(), 0);
    EXPECT_FALSE(slot.filled());
    EXPECT_TRUE(mdns.registered().empty());
}

TEST(HubMdnsAdvertise, AnApplicationWithoutTheFacilityOnlyWarns) {
    test::LogCapture logs({"keel_bay_v2::boot"});
    MdnsResponderSlot slot;
    // no_mdns() offers no facility at all, so the call only logs its fixed warning.
    advertise_hub_mdns(framework::no_mdns(), 8000, slot, host("studio"));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "warning mDNS advertise failed (non-fatal): this application has no mDNS facility"});
}

TEST(HubMdnsAdvertise, RacingAnnouncementsKeepOneResponder) {
    MemoryMdns mdns;
    MdnsResponderSlot slot;
    std::vector<std::thread> threads;
    // Eight threads share one network and one slot, each with its own port from 8000 to 8007; i is
    // captured by value so every thread keeps its own port. Whichever thread wins, exactly one
    // responder stays live and one service registered.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back(
            [&, i] { advertise_hub_mdns(mdns, static_cast<std::uint16_t>(8000 + i), slot, host("studio")); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(slot.filled());
    EXPECT_EQ(mdns.live_responders(), 1);
    EXPECT_EQ(mdns.registered().size(), 1U);
}

}  // namespace
}  // namespace ostrel
