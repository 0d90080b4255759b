// The health check's sharing of database checks, with a stand-in check the test opens and closes like a gate.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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
    bool healthy(HealthProbe& probe) { return asio::co_spawn(loop_, probe.healthy(), asio::use_future).get(); }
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

// Once there is a result, a request answers it at once: a stale result starts one check behind the answer, and
// requests never wait on the database however long that check takes.
TEST_F(HealthProbeTest, AnswersTheLastResultWhileOneCheckRunsBehindIt) {
    auto& probe = make_probe(0ms, 2s);
    EXPECT_TRUE(healthy(probe));  // the first request waits for the first result
    EXPECT_EQ(gate_.calls(), 1);

    gate_.set(false, false);  // the next check hangs
    for (int i = 0; i < 5; ++i) {
        // With the gate closed, a request that waited for the check would answer false after its 2 s.
        EXPECT_TRUE(healthy(probe)) << i;
    }
    ASSERT_TRUE(calls_reach(2));
    std::this_thread::sleep_for(50ms);  // room for a second check to show up, were one started
    EXPECT_EQ(gate_.calls(), 2) << "one check at a time, however many requests find the result stale";

    gate_.set(true, false);
    EXPECT_TRUE(eventually(probe, false)) << "the check's result is the answer once it comes";
}

// A check that does not finish within a request's wait counts as a failure from then on, without a second check
// piling onto the hung one; its own result still counts when it finally comes.
TEST_F(HealthProbeTest, ACheckThatHangsCountsAsFailedWhenItsTimeIsUp) {
    auto& probe = make_probe(0ms, 200ms);
    EXPECT_TRUE(healthy(probe));
    gate_.set(false, true);
    EXPECT_TRUE(eventually(probe, false));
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
