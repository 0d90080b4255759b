// The event queue between a browse's platform thread and the caller waiting for its next event.

#include <thread>

#include <gtest/gtest.h>

#include "framework/mdns_event_queue.h"

namespace ostrel::framework {
namespace {

using namespace std::chrono_literals;

// Long enough that a waiter that is never woken shows as a hung test, not as a slow pass.
constexpr auto kNeverWithinTheTest = std::chrono::hours(1);

MdnsBrowseEvent found(const std::string& instance) {
    return {.kind = MdnsBrowseEvent::Kind::ServiceFound, .instance = instance, .resolved = {}};
}

std::optional<MdnsBrowseEvent> searching() {
    return MdnsBrowseEvent{.kind = MdnsBrowseEvent::Kind::SearchStarted, .instance = {}, .resolved = {}};
}

TEST(MdnsEventQueue, HandsOutQueuedEventsInOrderEvenAfterTheEndThenNoneAtOnce) {
    MdnsEventQueue queue({found("first")});
    queue.push(found("second"));
    queue.end();
    int quiet_answers = 0;
    const auto count_quiet = [&] {
        ++quiet_answers;
        return searching();
    };
    auto first = queue.next(kNeverWithinTheTest, count_quiet);
    auto second = queue.next(kNeverWithinTheTest, count_quiet);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->instance, "first");
    EXPECT_EQ(second->instance, "second");
    // Ended and empty: no event, no wait, and the quiet answer is not asked for (the search is over).
    EXPECT_EQ(queue.next(kNeverWithinTheTest, count_quiet), std::nullopt);
    EXPECT_EQ(quiet_answers, 0);
}

TEST(MdnsEventQueue, AQuietWaitGivesTheQuietAnswerUntilTheEnd) {
    MdnsEventQueue queue;
    EXPECT_EQ(queue.next(10ms), std::nullopt);
    auto quiet = queue.next(10ms, searching);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->kind, MdnsBrowseEvent::Kind::SearchStarted);
    queue.end();
    EXPECT_EQ(queue.next(10ms, searching), std::nullopt);
}

// A waiter is woken by an event or the end pushed from another thread, and an update made with the event is seen
// together with it.
TEST(MdnsEventQueue, WakesAWaiterForAnEventAndForTheEnd) {
    MdnsEventQueue queue;
    bool open = true;
    std::thread platform([&] {
        queue.push(found("late"), [&] { open = false; });
        queue.end();
    });
    auto event = queue.next(kNeverWithinTheTest, [&]() -> std::optional<MdnsBrowseEvent> {
        ADD_FAILURE() << "quiet answer asked for while an event was due";
        return std::nullopt;
    });
    ASSERT_TRUE(event);
    EXPECT_EQ(event->instance, "late");
    EXPECT_EQ(queue.next(kNeverWithinTheTest), std::nullopt);
    platform.join();
    EXPECT_FALSE(open);
}

}  // namespace
}  // namespace ostrel::framework
