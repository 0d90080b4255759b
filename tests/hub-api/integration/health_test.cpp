// GET /api/health against a real PostgreSQL that stops, freezes and comes back: an answer never tells of the
// database as it was longer ago than the hub's freshness allows.
#include <algorithm>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server.h"
#include "support.h"

namespace hubtest {
namespace {

using Clock = std::chrono::steady_clock;

// How old an answer may be: a request answers a check that started at most this long before it, or waits for
// one that started since.
const auto kOldestAnswer =
    std::max(ostrel::hub::HubServerOptions{}.health_fresh_for, ostrel::hub::HubServerOptions{}.health_answer_within);

// The statuses of three health requests that start once kOldestAnswer has passed since `changed` (when the
// database's change had completed). None is sent before, as with a client that polls seldom: the first must not
// be answered from what an earlier request found.
std::vector<int> answers_once_fresh(int port, Clock::time_point changed) {
    std::this_thread::sleep_until(changed + kOldestAnswer);
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        statuses.push_back(http_get(port, "/api/health").status);
        std::this_thread::sleep_for(50ms);
    }
    return statuses;
}

// Resumes a frozen cluster however the test ends, so that it can be stopped.
struct ThawAtEnd {
    Cluster& cluster;
    ~ThawAtEnd() { cluster.thaw(); }
};

TEST(HubHealth, EveryAnswerTellsOfTheDatabaseAsItIsNow) {
    Cluster own;  // this test stops and freezes its database: a cluster of its own, which no other test uses
    auto url = own.create_database("health_now");
    TempDir dir("hub-health-now");
    auto log = dir.path() / "hub.log";
    int port = unused_loopback_port();
    Hub hub(hub_env(port, url, dir.path(), "a-long-enough-pairing-code"), log, port);
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);
    ThawAtEnd thaw{own};
    using ::testing::Each;

    own.stop();  // pg_ctl stop -m fast, returning once the server is gone
    EXPECT_THAT(answers_once_fresh(port, Clock::now()), Each(503)) << "stopped";
    own.start();  // returning once it accepts connections
    EXPECT_THAT(answers_once_fresh(port, Clock::now()), Each(200)) << "started again";

    // Every process of the cluster stopped: connections hang instead of failing. The database call's own time
    // limit is longer than a request waits, so these answers come from the request's bound.
    own.freeze();
    EXPECT_THAT(answers_once_fresh(port, Clock::now()), Each(503)) << "frozen";
    own.thaw();
    EXPECT_THAT(answers_once_fresh(port, Clock::now()), Each(200)) << "thawed";

    auto healthy = http_get(port, "/api/health");
    EXPECT_EQ(healthy.body, R"({"ok":true,"service":"hub-api","version":")" OSTREL_HUB_VERSION R"("})");
    EXPECT_NE(healthy.head.find("Cache-Control: no-store"), std::string::npos) << healthy.head;
}

}  // namespace
}  // namespace hubtest
