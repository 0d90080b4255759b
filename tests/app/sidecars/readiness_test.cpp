// The readiness gate: probes, budgets, messages, and attempts bounded by the time left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <fstream>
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

// A proof that takes whatever listens for our hub-api: these tests are about the probes and the budgets.
Result<bool> anything_listening_is_ours(std::uint16_t, std::optional<ServiceProcess>) {
    return true;
}

Result<void> wait(SidecarList list, std::uint16_t port, ReadinessTimings timings,
                  ApiPortProof proof = anything_listening_is_ours) {
    asio::io_context io;
    auto future = asio::co_spawn(io, wait_for_boot_gating_sidecars(std::move(list), port, std::move(proof), timings),
                                 asio::use_future);
    io.run();
    return future.get();
}

constexpr ReadinessTimings kShort{.postgres_budget = 2s, .hub_api_budget = 2s, .pause = 50ms};

// A running process standing for the postmaster in a gating list, and the cluster folder whose postmaster.pid
// speaks for it.
class PostmasterStandIn {
public:
    PostmasterStandIn() {
        fs::create_directories(pgdata);
        Sidecar postgres{.kind = SidecarKind::Postgres, .pgdata = pgdata};
        postgres.child =
            process::spawn({.program = "/bin/sleep", .args = {"60"}, .stdin_mode = process::Stdio::Null}).value();
        pid_ = postgres.child->pid();
        list = {share_sidecar(std::move(postgres)), share_sidecar({.kind = SidecarKind::HubApi}),
                share_sidecar({.kind = SidecarKind::Syncthing})};
    }
    ~PostmasterStandIn() {
        auto guard = list.front()->lock();
        (void)guard->child->signal(SIGKILL);
        (void)guard->child->wait();
    }
    PostmasterStandIn(const PostmasterStandIn&) = delete;
    PostmasterStandIn& operator=(const PostmasterStandIn&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // postmaster.pid as PostgreSQL writes it, naming `pid` in `state`.
    void write(pid_t pid, const std::string& state) const {
        std::ofstream(pgdata / "postmaster.pid", std::ios::trunc)
            << fmt::format("{}\n{}\n1765600000\n54329\n/x/pgsocket\n127.0.0.1\n  54329001    32768\n{:<8}\n", pid,
                           pgdata.string(), state);
    }

    TempDir root;
    fs::path pgdata = root.path() / "pgdata";
    SidecarList list;

private:
    pid_t pid_ = 0;
};

TEST(ReadinessTest, WaitsForPostgresThenForTheFirst2xxOfHubApi) {
    LogCapture logs;
    PostmasterStandIn postmaster;
    postmaster.write(postmaster.pid(), "ready");
    TestServer hub(18080, [](int n) { return n < 3 ? 503 : 204; });
    ASSERT_TRUE(wait(postmaster.list, 18080, kShort));
    EXPECT_EQ(hub.requests(), 4);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "info waiting for boot-gating sidecar Postgres", "info boot-gating sidecar Postgres ready",
                  "info waiting for boot-gating sidecar HubApi (first run migrates the schema + creates the admin — "
                  "this can take a minute)",
                  "info boot-gating sidecar HubApi ready"}));
}

// Only the server we started counts, when it says it has finished starting: not whatever accepts on the port, not
// a server still starting, not a postmaster.pid that names another process.
TEST(ReadinessTest, PostgresTimeoutEndsTheWaitBeforeHubApi) {
    struct Case {
        const char* name;
        std::optional<std::string> state;  // none: no postmaster.pid
        bool other_pid;
    };
    for (const auto& c :
         {Case{"no postmaster.pid, something accepting on the port", std::nullopt, false},
          Case{"still starting", "starting", false}, Case{"ready, but another process", "ready", true}}) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        PostmasterStandIn postmaster;
        if (c.state) postmaster.write(c.other_pid ? postmaster.pid() + 1 : postmaster.pid(), *c.state);
        TestServer squatter(54329, [](int) { return 200; });
        TestServer hub(18081, [](int) { return 200; });
        auto result = wait(postmaster.list, 18081, kShort);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().full_text(), "Postgres never became ready within 2s: sidecar readiness timeout");
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find("HubApi"), std::string::npos);
        EXPECT_EQ(hub.requests(), 0);
    }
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

// The API port is proven hub-api's before a request goes there and again after its answer. A port that is someone
// else's at either moment ends the wait at once with the proof's error (no waiting out the budget, no "ready");
// before the first, no request reaches the stranger. A port nobody holds yet is only not ready.
TEST(ReadinessTest, HubApiIsReadyOnlyOnAPortProvenItsOwn) {
    struct Case {
        const char* name;
        // The proof's answer at its n-th call: 1 held by hub-api, 0 nothing listens, -1 held by another.
        std::function<int(int)> holder;
        bool ready;
        int requests;  // that reached the listener
    };
    const std::vector<Case> cases = {
        {"held by hub-api throughout", [](int) { return 1; }, true, 1},
        {"held by another from the start", [](int) { return -1; }, false, 0},
        {"taken by another while hub-api answered", [](int n) { return n == 0 ? 1 : -1; }, false, 1},
        {"free at first, then hub-api's", [](int n) { return n < 2 ? 0 : 1; }, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        TestServer hub(18084, [](int) { return 200; });
        std::optional<ServiceProcess> asked;
        int calls = 0;
        auto proof = [&](std::uint16_t port, std::optional<ServiceProcess> hub_api) -> Result<bool> {
            EXPECT_EQ(port, 18084);
            asked = hub_api;
            const int holder = c.holder(calls++);
            if (holder < 0) return fail("port 18084 is held by user nobody (uid 65534)");
            return holder == 1;
        };
        Sidecar hub_api{.kind = SidecarKind::HubApi};
        hub_api.child.emplace(4242, -1, -1);
        hub_api.start_time = 777;
        auto result = wait({share_sidecar(std::move(hub_api))}, 18084, kShort, proof);
        EXPECT_EQ(result.has_value(), c.ready);
        if (!c.ready) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().full_text(), "port 18084 is held by user nobody (uid 65534)");
            EXPECT_FALSE(logs.contains("info boot-gating sidecar HubApi ready"));
        }
        EXPECT_EQ(hub.requests(), c.requests);
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->pid, 4242);
        EXPECT_EQ(asked->start_time, 777u);
    }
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
