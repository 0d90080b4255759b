#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "descriptor_budget.h"
#include "pairing_guard.h"
#include "repeated_warning.h"

namespace ostrel::hub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PairingGuard, LimitsFailuresPerAddressAndOverallWithinTheWindow) {
    PairingGuard guard(PairingLimits{.failures_per_address = 3, .failures_overall = 5, .failure_window = 60s});
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(guard.reserve_attempt("10.0.0.1", start));
    EXPECT_FALSE(guard.reserve_attempt("10.0.0.1", start + 1s));
    EXPECT_TRUE(guard.reserve_attempt("10.0.0.2", start + 1s));  // another address still may
    EXPECT_TRUE(guard.reserve_attempt("10.0.0.3", start + 1s));
    EXPECT_FALSE(guard.reserve_attempt("10.0.0.4", start + 2s)) << "five failures in all: everyone waits";
    // A new window starts afresh.
    EXPECT_TRUE(guard.reserve_attempt("10.0.0.1", start + 61s));
    EXPECT_TRUE(guard.reserve_attempt("10.0.0.4", start + 61s));
}

// Attempts count from the moment they are admitted, while their codes are still unread: many attempts in flight
// at once get no further than the limit. Only an attempt given back (the right code) frees its place.
TEST(PairingGuard, CountsAttemptsInFlightAndTakesBackOnlyWhatIsGivenBack) {
    PairingGuard guard(PairingLimits{.failures_per_address = 10, .failures_overall = 12, .failure_window = 60s});
    auto start = Clock::now();
    std::vector<PairingAttempt> in_flight;
    for (int i = 0; i < 200; ++i) {
        if (auto attempt = guard.reserve_attempt("10.0.0.1", start)) in_flight.push_back(*attempt);
    }
    EXPECT_EQ(in_flight.size(), 10U);
    // One of them had the right code: its place comes back, for this address and overall.
    guard.give_back(in_flight.front());
    EXPECT_TRUE(guard.reserve_attempt("10.0.0.1", start + 1s));
    EXPECT_FALSE(guard.reserve_attempt("10.0.0.1", start + 1s));
    EXPECT_TRUE(guard.reserve_attempt("10.0.0.2", start + 1s));
    EXPECT_TRUE(guard.reserve_attempt("10.0.0.2", start + 1s));
    EXPECT_FALSE(guard.reserve_attempt("10.0.0.3", start + 1s)) << "twelve in all";
    // An attempt of a window that has ended is not taken from the next one.
    auto late = guard.reserve_attempt("10.0.0.5", start + 61s);
    ASSERT_TRUE(late);
    guard.give_back(in_flight.back());
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(guard.reserve_attempt("10.0.0.5", start + 62s)) << i;
    EXPECT_FALSE(guard.reserve_attempt("10.0.0.5", start + 62s));
}

TEST(PairingGuard, CountsAddressesItCannotTrackAsOverTheLimit) {
    PairingGuard guard(PairingLimits{.failures_per_address = 3, .failures_overall = 100, .tracked_addresses = 2});
    auto now = Clock::now();
    EXPECT_TRUE(guard.reserve_attempt("a", now));
    EXPECT_TRUE(guard.reserve_attempt("b", now));
    EXPECT_FALSE(guard.reserve_attempt("c", now));
    EXPECT_TRUE(guard.reserve_attempt("c", now + std::chrono::minutes(2)));  // the old entries expired
}

// An address holds at most its share of attempts whose bodies are on their way; a place comes free when its
// holder goes, whatever became of the attempt, and other addresses are never held back by it.
TEST(PairingGuard, GivesEachAddressASmallShareOfBodiesAwaited) {
    PairingGuard guard(PairingLimits{.bodies_awaited_per_address = 2});
    std::optional<AwaitedBody> first = guard.await_body("10.0.0.1");
    auto second = guard.await_body("10.0.0.1");
    EXPECT_TRUE(first && second);
    EXPECT_FALSE(guard.await_body("10.0.0.1"));
    std::vector<AwaitedBody> others;
    for (int i = 0; i < 2; ++i) {
        auto other = guard.await_body("10.0.0.2");
        ASSERT_TRUE(other) << i;
        others.push_back(std::move(*other));
    }
    EXPECT_FALSE(guard.await_body("10.0.0.2"));
    first.reset();
    EXPECT_TRUE(guard.await_body("10.0.0.1")) << "a freed place can be taken again";
    { auto moved = std::move(others); }
    auto again = guard.await_body("10.0.0.2");
    auto and_again = guard.await_body("10.0.0.2");
    EXPECT_TRUE(again && and_again) << "places held by moved holders are freed once, when the last holder goes";
}

TEST(PairingGuard, CapsRegistrationsPerWindow) {
    PairingGuard guard(PairingLimits{.registrations = 2, .registration_window = 600s});
    auto start = Clock::now();
    EXPECT_TRUE(guard.take_registration(start));
    EXPECT_TRUE(guard.take_registration(start + 1s));
    EXPECT_FALSE(guard.take_registration(start + 2s));
    EXPECT_TRUE(guard.take_registration(start + 601s));
}

// Two descriptors per connection (its socket and a file it sends) after a reserve for everything else: the caps
// never promise more connections than the open-file limit carries.
TEST(ConnectionCaps, StayWithinTheOpenFileLimit) {
    struct Case {
        std::uint64_t open_files;
        ConnectionCaps caps;
    };
    const ConnectionCaps wanted{8192, 512};
    const Case cases[] = {
        {1024, {448, 448}},
        {4096, {1984, 512}},
        {20000, {8192, 512}},
        {UINT64_MAX, {8192, 512}},
        {kReservedDescriptors + 3, {1, 1}},
        {10, {1, 1}},
    };
    for (const auto& [open_files, caps] : cases) {
        auto got = connection_caps(open_files, wanted);
        EXPECT_EQ(got.total, caps.total) << open_files;
        EXPECT_EQ(got.per_address, caps.per_address) << open_files;
    }
}

TEST(RepeatedWarning, WritesOneLinePerWindowWithTheCountLeftOut) {
    RepeatedWarning warning(10s);
    auto start = Clock::now();
    EXPECT_EQ(warning.next(start), std::optional<std::uint64_t>(0));
    for (int i = 1; i <= 500; ++i) EXPECT_FALSE(warning.next(start + std::chrono::milliseconds(i)));
    EXPECT_EQ(warning.next(start + 10s), std::optional<std::uint64_t>(500));
    EXPECT_EQ(warning.next(start + 25s), std::optional<std::uint64_t>(0));
    EXPECT_EQ(left_out_suffix(0), "");
    EXPECT_EQ(left_out_suffix(500), " (and 500 more like it since the last report)");
}

}  // namespace
}  // namespace ostrel::hub
