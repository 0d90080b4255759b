// The readiness gate: probes, budgets, messages, and attempts bounded by the time left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <thread>

#include "sidecars/readiness.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;

// A loopback HTTP server that answers `status_for(n)` to its n-th request; with `silent`, it accepts and never
// answers.
class TestServer {
public:
    TestServer(std::uint16_t port, std::function<int(int)> status_for, bool silent = false)
        : status_for_(std::move(status_for)), silent_(silent) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        ::listen(listener_, 64);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        for (int fd : held_) ::close(fd);
    }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stopping_) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            if (silent_) {
                held_.push_back(client);
                continue;
            }
            char buffer[1024];
            (void)::recv(client, buffer, sizeof buffer, 0);
            int status = status_for_(requests_++);
            auto response = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
            (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }
    std::function<int(int)> status_for_;
    bool silent_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::vector<int> held_;
    std::thread thread_;
};

Result<void> wait(SidecarList list, std::uint16_t port, ReadinessTimings timings) {
    asio::io_context io;
    auto future = asio::co_spawn(io, wait_for_boot_gating_sidecars(std::move(list), port, timings), asio::use_future);
    io.run();
    return future.get();
}

SidecarList gating_list() {
    return {share_sidecar({.kind = SidecarKind::Postgres}), share_sidecar({.kind = SidecarKind::HubApi}),
            share_sidecar({.kind = SidecarKind::Syncthing})};
}

constexpr ReadinessTimings kShort{.postgres_budget = 2s, .hub_api_budget = 2s, .pause = 50ms};

TEST(ReadinessTest, WaitsForPostgresThenForTheFirst2xxOfHubApi) {
    LogCapture logs;
    TestServer postgres(54329, [](int) { return 200; });
    TestServer hub(18080, [](int n) { return n < 3 ? 503 : 204; });
    ASSERT_TRUE(wait(gating_list(), 18080, kShort));
    EXPECT_EQ(hub.requests(), 4);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "info waiting for boot-gating sidecar Postgres", "info boot-gating sidecar Postgres ready",
                  "info waiting for boot-gating sidecar HubApi (first run migrates the schema + creates the admin — "
                  "this can take a minute)",
                  "info boot-gating sidecar HubApi ready"}));
}

TEST(ReadinessTest, PostgresTimeoutEndsTheWaitBeforeHubApi) {
    LogCapture logs;
    auto result = wait(gating_list(), 18081, kShort);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "Postgres never became ready within 2s: sidecar readiness timeout");
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("HubApi"), std::string::npos);
}

TEST(ReadinessTest, AnAttemptThatNeverAnswersCannotHoldTheWaitPastItsBudget) {
    TestServer hub(
        18082, [](int) { return 200; }, /*silent=*/true);
    auto started = std::chrono::steady_clock::now();
    auto result = wait({share_sidecar({.kind = SidecarKind::HubApi})}, 18082, kShort);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().plain_text(), "HubApi never became ready within 2s");
    // The attempt alone would never end: well short of forever means the budget ended it.
    EXPECT_LT(took, 30s);
}

TEST(ReadinessTest, ProbesAnswerWhatTheyFound) {
    asio::io_context io;
    auto tcp = asio::co_spawn(io, probe_tcp(18083, 500ms), asio::use_future);
    auto http = asio::co_spawn(io, probe_http_status(18083, "/api/health", 500ms), asio::use_future);
    io.run();
    EXPECT_FALSE(tcp.get());
    EXPECT_EQ(http.get(), 0);
}

}  // namespace
}  // namespace ostrel::sidecars
