/*
 * Exercises the Result and ChainedError helpers and the PoisonMutex lock wrapper. Small helpers
 * show TRY passing a value on or returning the error early, and TRY_CONTEXT wrapping a failure in
 * an outer message. The lock tests cover poisoning when a guard's scope ends by exception, no
 * poisoning for a guard taken while another exception unwinds, and mutual exclusion across
 * threads.
 */
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/lock.h"

namespace ostrel {
namespace {

Result<int> parse_positive(int value) {
    if (value <= 0) return failf("not positive: {}", value);
    return value;
}

Result<int> doubled(int value) {
    // On success TRY_CONTEXT yields the value; on failure doubled returns at once with "doubling"
    // around the inner error, so -1 gives "doubling: not positive: -1".
    int checked = TRY_CONTEXT(parse_positive(value), "doubling");
    return checked * 2;
}

Result<void> check_only(int value) {
    // TRY drops the int it would yield, which lets it serve in a function returning Result<void>.
    TRY(parse_positive(value));
    return {};
}

TEST(ChainedError, PlainTextIsOutermostFullTextJoinsChain) {
    auto error = ChainedError("disk full").context("writing role.json").context("saving");
    // plain_text is only the outermost context, the one added last; full_text joins outermost to
    // innermost with ": ".
    EXPECT_EQ(error.plain_text(), "saving");
    EXPECT_EQ(error.full_text(), "saving: writing role.json: disk full");
    EXPECT_EQ(ChainedError().full_text(), "");
}

TEST(ChainedError, TryPassesValuesAndChainsErrors) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto failed = doubled(-1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "doubling: not positive: -1");
    EXPECT_TRUE(check_only(1));
    EXPECT_EQ(check_only(0).error().plain_text(), "not positive: 0");
}

TEST(PoisonMutex, HolderLeavingByExceptionPoisons) {
    PoisonMutex<std::optional<int>> slot;
    {
        auto guard = slot.lock();
        EXPECT_FALSE(guard.poisoned());
        *guard = 5;
    }
    EXPECT_FALSE(slot.is_poisoned());
    EXPECT_THROW(
        {
            auto guard = slot.lock();
            throw std::runtime_error("holder fails");
        },
        std::runtime_error);
    EXPECT_TRUE(slot.is_poisoned());
    auto guard = slot.lock();
    EXPECT_TRUE(guard.poisoned());
    // Poisoning does not clear the data: the optional still holds the 5 stored by the first
    // holder.
    EXPECT_EQ(**guard, 5);  // the data stays reachable for code that chooses to look
}

TEST(PoisonMutex, GuardTakenDuringUnwindingDoesNotPoison) {
    PoisonMutex<int> mutex;
    struct LocksInDestructor {
        PoisonMutex<int>& m;
        // This guard is taken and released while the exception thrown below unwinds, and that exit
        // must not count as the holder failing.
        ~LocksInDestructor() { auto guard = m.lock(); }
    };
    try {
        LocksInDestructor locker{mutex};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonMutex, SerialisesThreads) {
    PoisonMutex<int> counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each increment takes and drops the lock within one expression; 4 threads of 1000
            // increments must give exactly 4000, and any lost update would leave it short.
            for (int i = 0; i < 1000; ++i) ++*counter.lock();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*counter.lock(), 4000);
}

}  // namespace
}  // namespace ostrel
