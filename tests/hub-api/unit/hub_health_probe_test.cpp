// The health check's sharing of database checks, with a stand-in check the test opens and closes like a gate.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include "blocking_jobs.h"
#include "health_probe.h"

namespace ostrel::hub {
namespace {

using namespace std::chrono_literals;

// A database check that blocks while the gate is closed and then answers what the test set.
class GatedCheck {
public:
    Result<void> operator()() {
        ++calls_;
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
        if (healthy_) return {};
        return fail("the database did not answer");
    }
    void set(bool open, bool healthy) {
        {
            std::lock_guard lock(mutex_);
            open_ = open;
            healthy_ = healthy;
        }
        opened_.notify_all();
    }
    [[nodiscard]] int calls() const { return calls_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
    bool healthy_ = true;
    std::atomic<int> calls_{0};
};

class HealthProbeTest : public ::testing::Test {
protected:
    HealthProbeTest() {
        thread_ = std::thread([this] { loop_.run(); });
    }
    // The probe goes last: its checks end and its loop stops first, so nothing calls back into it afterwards.
    ~HealthProbeTest() override {
        gate_.set(true, true);
        jobs_.join();
        work_.reset();
        loop_.stop();
        thread_.join();
        probe_.reset();
    }
    // Waits until the check has started `count` times; false when it never does within a generous time.
    bool calls_reach(int count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (gate_.calls() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    HealthProbe& make_probe(std::chrono::milliseconds fresh_for, std::chrono::milliseconds answer_within) {
        return probe_.emplace(
            jobs_, [this] { return gate_(); }, fresh_for, answer_within);
    }
    // One request's answer. A request that waits far past any bound of the probe fails the test instead of
    // hanging it (the gate opens to let it end).
    bool healthy(HealthProbe& probe) {
        auto answer = asio::co_spawn(loop_, probe.healthy(), asio::use_future);
        if (answer.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "a health request went unanswered";
            gate_.set(true, false);
        }
        return answer.get();
    }
    // Calls healthy() until it answers `wanted`; false when it never does within a generous time.
    bool eventually(HealthProbe& probe, bool wanted) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (healthy(probe) == wanted) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
    std::thread thread_;
    BlockingJobs jobs_{4, 64, 10s};
    GatedCheck gate_;
    std::optional<HealthProbe> probe_;
};

// A result is answered only while its check is younger than the freshness: after that, a request waits for a
// check that started no earlier than the freshness allows, so a change of the database shows in the next answer.
TEST_F(HealthProbeTest, NeverAnswersAResultOlderThanItsFreshness) {
    constexpr auto fresh_for = 100ms;
    auto& probe = make_probe(fresh_for, 10s);
    EXPECT_TRUE(healthy(probe));
    for (bool database_answers : {false, true, false}) {
        gate_.set(true, database_answers);
        // Once this has passed, the result of every check so far is too old to answer.
        std::this_thread::sleep_for(fresh_for);
        EXPECT_EQ(healthy(probe), database_answers);
    }
}

// Requests share checks: those that come while a check runs wait for it rather than start their own, and a
// result within its freshness answers every request, so a flood costs the database one check.
TEST_F(HealthProbeTest, AFloodOfRequestsSharesOneCheck) {
    auto& probe = make_probe(1h, 30s);
    gate_.set(false, true);
    std::vector<std::future<bool>> answers;
    for (int i = 0; i < 50; ++i) answers.push_back(asio::co_spawn(loop_, probe.healthy(), asio::use_future));
    ASSERT_TRUE(calls_reach(1));
    std::this_thread::sleep_for(50ms);  // room for a second check to show up, were one started
    EXPECT_EQ(gate_.calls(), 1) << "requests that came while a check ran joined it";
    gate_.set(true, true);
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(answer.get());
    }
    gate_.set(true, false);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(healthy(probe)) << i;
    EXPECT_EQ(gate_.calls(), 1) << "a fresh result answers without a check";
}

// A check that does not finish within a request's wait counts as a failure from then on, without a second check
// piling onto the hung one; its own result still counts when it finally comes.
TEST_F(HealthProbeTest, ACheckThatHangsCountsAsFailedWhenItsTimeIsUp) {
    auto& probe = make_probe(0ms, 200ms);
    EXPECT_TRUE(healthy(probe));
    gate_.set(false, true);
    EXPECT_FALSE(healthy(probe)) << "the check never ends while the gate is closed";
    ASSERT_TRUE(calls_reach(2));
    EXPECT_FALSE(healthy(probe));
    EXPECT_EQ(gate_.calls(), 2) << "no second check piles onto the hung one";
    gate_.set(true, true);
    EXPECT_TRUE(eventually(probe, true));
}

// Before the first result, a request waits for it, but never longer than its bound.
TEST_F(HealthProbeTest, TheFirstRequestWaitsBoundedForTheFirstResult) {
    gate_.set(false, true);
    auto& probe = make_probe(250ms, 200ms);
    EXPECT_FALSE(healthy(probe));
    gate_.set(true, true);
    EXPECT_TRUE(eventually(probe, true));
}

}  // namespace
}  // namespace ostrel::hub
